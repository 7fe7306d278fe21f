// One Nimbrel per user. The first launch holds a lock file beside the helper's socket (flock,
// released by the kernel when the process ends, so a crash leaves nothing stale) and owns the
// name dev.nimbrel.Nimbrel on the session bus, where it answers the freedesktop application
// interface (org.freedesktop.Application). A later launch finds the lock held, asks the running
// app over the bus to show itself, and steps aside without touching the socket or the port.
// `nimbrel --reset-key` reaches the running app the same way, with the action kResetKeyAction.
//
// The lock decides: it is per home folder, like the socket it guards, so it holds with no session
// bus at all and across two sessions of one user. The bus name is how a later launch reaches the
// first one. Main thread only.
//
// `nimbrel --reset-key` with no app running holds the lock too, for the few milliseconds it takes
// to rewrite the key file. A launch must not take that for a running app and step aside, so a
// second lock file beside the first, the reset gate, tells the two holders apart: --reset-key
// holds the gate exclusively from before it takes the lock until after it lets go, and a launch
// holds the gate shared while it tries the lock. A launch that gets the gate and still finds the
// lock held knows an app holds it; while a --reset-key holds the gate, the launch waits (bounded).
// A launch that reaches no app on the bus keeps trying the lock for a few seconds as well, which
// also covers an app that is quitting and one that has the lock but not yet the bus name.
#ifndef NIMBREL_APP_SINGLE_INSTANCE_H_
#define NIMBREL_APP_SINGLE_INSTANCE_H_

#include <QDBusConnection>
#include <QDBusVirtualObject>

#include <functional>
#include <optional>
#include <string>

#include "app/logger.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

class SingleInstance : public QDBusVirtualObject {
 public:
  static constexpr const char* kBusName = "dev.nimbrel.Nimbrel";
  static constexpr const char* kObjectPath = "/dev/nimbrel/Nimbrel";
  static constexpr const char* kInterface = "org.freedesktop.Application";
  static constexpr const char* kLockFileName = "nimbrel.lock";
  // Beside the lock file (see above).
  static constexpr const char* kResetGateFileName = "nimbrel-reset.lock";

  // `lockPath` is the lock file (its folder is created, 0700, when missing). `bus` may be
  // disconnected: then only the lock counts.
  SingleInstance(std::string lockPath, QDBusConnection bus, const Logger& log);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Claim {
    first,        // this process holds the lock and, when it can, the bus name
    anotherRuns,  // logged "Nimbrel is already running"; that one was asked to show itself
    failed,       // the lock file cannot be opened or locked, or a --reset-key keeps it
                  // (logged): nothing may serve
  };
  // Takes the lock, waiting a few seconds at most while `nimbrel --reset-key` holds it. Without
  // the lock nothing tells two launches apart, and a second app would take the first one's
  // socket, so a lock that cannot be had means not serving at all. anotherRuns comes back at
  // once when the running app answers on the bus, or when there is no bus to ask it on.
  Claim claim();

  // Runs on the main thread each time another launch asks this app to show itself.
  std::function<void()> onActivate;

  // The action (ActivateAction) by which `nimbrel --reset-key` asks the running app to reset
  // the page key; the caller's answer waits until it is done.
  static constexpr const char* kResetKeyAction = "reset-key";
  // Runs on the main thread when asked for kResetKeyAction; a failure says why not, which the
  // caller gets as the call's error.
  std::function<Status()> onResetKey;

  // Asks the app that owns the bus name to show itself; false when none answers.
  static bool activateRunning(QDBusConnection bus);

  // For `nimbrel --reset-key`. When no app holds the lock at `lockPath`, holds it (and the reset
  // gate) while `resetFile` rewrites the key file (no app starts meanwhile and reads the old key)
  // and answers what that answers; a launch meanwhile waits and then starts. When an app holds
  // the lock, asks it over `bus` to reset the key itself, so that it drops its pages and hands
  // out the new key, and answers whether it did; the file is then left to it. An app that holds
  // the lock but has no bus name (starting, or quitting) is tried again for a few seconds. The
  // answer is the line to print.
  static Result<std::string> resetPageKey(const std::string& lockPath,
                                          const std::function<Result<std::string>()>& resetFile,
                                          const std::function<QDBusConnection()>& bus);

  // QDBusVirtualObject: the calls of org.freedesktop.Application.
  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  const std::string lockPath_;
  QDBusConnection bus_;
  const Logger& log_;
  int lockFd_ = -1;
  bool ownsName_ = false;
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_SINGLE_INSTANCE_H_
