// The application's process entry: the desktop application around the delegate.
#ifndef NIMBREL_APP_APPLICATION_H_
#define NIMBREL_APP_APPLICATION_H_

namespace nimbrel {

// Runs Nimbrel until it quits (from the menu, or on SIGINT or SIGTERM); returns 0. Without a
// display it runs on Qt's offscreen platform, serving without a status item.
int runApplication(int argc, char** argv);

}  // namespace nimbrel

#endif  // NIMBREL_APP_APPLICATION_H_
