// The desktop operations that the shell uses, as a small layer over Qt, so that the menu, the
// notifier, the update checker and the lifecycle run against fakes in tests.
//
// Surfaces::live() is the desktop implementation; it needs a QApplication. Its operations are
// called on the main thread, except NotificationCenter::add, which any thread may call.
#ifndef NIMBREL_APP_SURFACES_H_
#define NIMBREL_APP_SURFACES_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol_error.h"

namespace nimbrel {

// One alert: a title, a detail text, its style and its buttons' titles in order.
struct AlertRequest {
  std::string title;
  std::string detail;
  bool isWarning = false;
  std::vector<std::string> buttons;
  // The button Return presses, and the one that Escape and closing the window choose (indexes
  // into `buttons`; -1: the last one, "Cancel" or "Later"). A question whose first button
  // destroys something makes its cancel the default too.
  int defaultButton = 0;
  int cancelButton = -1;

  bool operator==(const AlertRequest&) const = default;
};

// Shows an alert and blocks until a button is chosen; answers its zero-based index.
using PresentAlert = std::function<int(const AlertRequest&)>;

// The alert presenter that the menu and the update checkers use.
struct MenuSurfaces {
  PresentAlert presentAlert;

  // Brings the application to the front and runs a modal message box.
  static MenuSurfaces live();
};

// What asking for the desktop's notification service found.
enum class NotificationService {
  answers,
  absent,        // no program offers the service (none runs, none can be started)
  notAnswering,  // one is there but fails or does not answer in time
};

// The desktop's user notifications.
class NotificationCenter {
 public:
  using Done = std::function<void(const Status& shown)>;

  virtual ~NotificationCenter() = default;

  // Asks whether a notification service answers. `done` runs later, on the main thread, with
  // what was found and, when none answers, the failure.
  using ServiceAnswer = std::function<void(NotificationService found, const Status& answered)>;
  virtual void queryService(ServiceAnswer done) = 0;

  // Shows one notification at once, replacing none, without sound. Any thread may call it;
  // `done` runs later on the main thread, once shown or with why not.
  virtual void add(std::string title, std::string body, Done done) = 0;
};

// Runs once a browser took an address, or none did (why not).
using OpenDone = std::function<void(const Status& opened)>;

// Opens `url` in the user's browser with xdg-open (through QDesktopServices where there is
// none). `done`, which may be empty, runs later on the main thread: with a failure that says why
// when xdg-open cannot start or exits with a failure within `watch`; with success when it exits
// well, or still runs after `watch` (it may wait for a browser it started), which is then left
// running.
void openInBrowser(const std::string& url, OpenDone done,
                   std::chrono::milliseconds watch = std::chrono::seconds(10));

struct Surfaces {
  PresentAlert presentAlert;
  // Clears the clipboard and puts `text` on it as plain text.
  std::function<void(const std::string& text)> copyText;
  // Opens an address in the user's browser; see openInBrowser.
  std::function<void(const std::string& url, OpenDone done)> openURL;
  std::shared_ptr<NotificationCenter> notifications;

  // The desktop's operations; notifications carry the icon at `appIconPath` (an image file;
  // none when empty).
  static Surfaces live(const std::string& appIconPath = {});
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_SURFACES_H_
