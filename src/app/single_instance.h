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

  // `lockPath` is the lock file (its folder is created, 0700, when missing). `bus` may be
  // disconnected: then only the lock counts.
  SingleInstance(std::string lockPath, QDBusConnection bus, const Logger& log);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Claim {
    first,        // this process holds the lock and, when it can, the bus name
    anotherRuns,  // logged "Nimbrel is already running"; that one was asked to show itself
    failed,       // the lock file cannot be opened or locked (logged): nothing may serve
  };
  // Takes the lock. Without it nothing tells two launches apart, and a second app would take
  // the first one's socket, so a lock that cannot be had means not serving at all.
  Claim claim();

  // Runs on the main thread each time another launch asks this app to show itself.
  std::function<void()> onActivate;

  // The action (ActivateAction) by which `nimbrel --reset-key` asks the running app to reset
  // the page key; the caller's answer waits until it is done.
  static constexpr const char* kResetKeyAction = "reset-key";
  // Runs on the main thread when asked for kResetKeyAction: nothing on success, else why not,
  // which the caller gets as the call's error.
  std::function<std::optional<std::string>()> onResetKey;

  // Asks the app that owns the bus name to show itself; false when none answers.
  static bool activateRunning(QDBusConnection bus);

  // For `nimbrel --reset-key`. When no app holds the lock at `lockPath`, holds it while
  // `resetFile` rewrites the key file (no app starts meanwhile and reads the old key) and answers
  // what that answers. When one does, asks it over `bus` to reset the key itself, so that it
  // drops its pages and hands out the new key, and answers whether it did; the file is then
  // left to it. The answer is the line to print.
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
