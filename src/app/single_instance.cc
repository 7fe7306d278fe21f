#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QMetaObject>
#include <QVariantMap>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/app_folder.h"

namespace nimbrel {

namespace {

using Clock = std::chrono::steady_clock;

// The second launch waits this long for the first to answer "show yourself".
constexpr int kActivateTimeoutMs = 3000;
// `nimbrel --reset-key` waits this long for the running app to reset its key.
constexpr int kResetKeyTimeoutMs = 10000;
// How long a launch keeps trying a lock whose holder does not answer on the bus, and how long
// --reset-key keeps asking an app that holds the lock but not the bus name. An app is in that
// state only for the moment between the two steps at start and at quit; --reset-key holds the
// lock for a few milliseconds.
constexpr Clock::duration kHeldLockPatience = std::chrono::seconds(3);
// How long --reset-key waits for the gate. Launches hold it only while they try the lock, so
// only another --reset-key in the middle of its work holds it longer.
constexpr Clock::duration kGatePatience = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kRetryPause{10};

ProtocolError resetFailure(std::string message) {
  return ProtocolError{ProtocolErrorCode::internalFailure, std::move(message)};
}

// The file `name` in the folder of the lock file.
std::string besideLock(const std::string& lockPath, const char* name) {
  const size_t slash = lockPath.rfind('/');
  return slash == std::string::npos ? std::string(name) : lockPath.substr(0, slash + 1) + name;
}

// Makes the folder of the lock file (0700) when missing. A folder that cannot be made shows up
// as a lock file that cannot be opened.
void createFolderOf(const std::string& lockPath) {
  if (const size_t slash = lockPath.rfind('/'); slash != std::string::npos && slash > 0) {
    AppFolder::create(lockPath.substr(0, slash));
  }
}

int openLockFile(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A descriptor closed (and so unlocked) when it goes out of scope.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// flock(fd, operation) without blocking, tried again until `deadline`: 0 once locked, else the
// error (EWOULDBLOCK when it is still held at the deadline).
int lockBy(int fd, int operation, Clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) return error;
    if (Clock::now() >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(kRetryPause);
  }
}

struct LockTry {
  int error = 0;            // 0 once locked; EWOULDBLOCK when another process holds the lock
  bool resetHolds = false;  // a --reset-key kept the gate until the deadline
};

// One try of the lock by a launch, holding the gate shared meanwhile so that no --reset-key
// holds the lock while it is tried: a lock held then is an app's. The gate is waited for until
// `deadline`; without it (it cannot be opened, or a --reset-key keeps it past the deadline) the
// lock is tried all the same.
LockTry tryLockPastGate(int lockFd, int gateFd, Clock::time_point deadline) {
  const int gateError = gateFd >= 0 ? lockBy(gateFd, LOCK_SH, deadline) : EBADF;
  LockTry outcome;
  outcome.error = ::flock(lockFd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  outcome.resetHolds = gateError == EWOULDBLOCK;
  if (gateError == 0) ::flock(gateFd, LOCK_UN);
  return outcome;
}

}  // namespace

SingleInstance::SingleInstance(std::string lockPath, QDBusConnection bus, const Logger& log)
    : lockPath_(std::move(lockPath)), bus_(std::move(bus)), log_(log) {}

SingleInstance::~SingleInstance() {
  if (ownsName_) {
    bus_.unregisterObject(QString::fromLatin1(kObjectPath));
    bus_.unregisterService(QString::fromLatin1(kBusName));
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

SingleInstance::Claim SingleInstance::claim() {
  createFolderOf(lockPath_);
  lockFd_ = openLockFile(lockPath_);
  if (lockFd_ < 0) {
    log_.error("cannot open the lock file " + lockPath_ + ": " + std::strerror(errno) +
               "; Nimbrel does not start without it");
    return Claim::failed;
  }
  const Clock::time_point deadline = Clock::now() + kHeldLockPatience;
  LockTry attempt;
  bool answered = false;
  {
    const OpenFile gate(openLockFile(besideLock(lockPath_, kResetGateFileName)));
    for (;;) {
      attempt = tryLockPastGate(lockFd_, gate.fd, deadline);
      if (attempt.error != EWOULDBLOCK || attempt.resetHolds) break;
      // Another app holds the lock. With no bus there is nobody to ask and nothing to wait for.
      if (!bus_.isConnected()) break;
      // One that answers was asked to show itself. One that does not answer yet may be starting
      // or quitting, so the lock is tried again for a while.
      answered = activateRunning(bus_);
      if (answered || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  if (attempt.error != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    if (attempt.error == EWOULDBLOCK && attempt.resetHolds) {
      log_.error("nimbrel --reset-key holds " + lockPath_ +
                 " and did not let go of it in time; Nimbrel does not start without it");
      return Claim::failed;
    }
    if (attempt.error == EWOULDBLOCK) {
      log_.notice("Nimbrel is already running");
      if (bus_.isConnected() && !answered) {
        log_.notice("the running Nimbrel did not answer on the session bus");
      }
      return Claim::anotherRuns;
    }
    log_.error("cannot lock " + lockPath_ + ": " + std::strerror(attempt.error) +
               "; Nimbrel does not start without it");
    return Claim::failed;
  }

  if (!bus_.isConnected()) return Claim::first;
  if (!bus_.registerVirtualObject(QString::fromLatin1(kObjectPath), this)) {
    log_.error("cannot register " + std::string(kObjectPath) + " on the session bus");
    return Claim::first;
  }
  // Our lock is held, so an owner of the name is a Nimbrel of another home folder on this bus:
  // this one serves anyway, without the name.
  ownsName_ = bus_.registerService(QString::fromLatin1(kBusName));
  if (!ownsName_) {
    bus_.unregisterObject(QString::fromLatin1(kObjectPath));
    log_.notice(std::string("the session bus name ") + kBusName + " is taken: " +
                bus_.lastError().message().toStdString());
  }
  return Claim::first;
}

bool SingleInstance::activateRunning(QDBusConnection bus) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kBusName), QString::fromLatin1(kObjectPath),
      QString::fromLatin1(kInterface), QStringLiteral("Activate"));
  call << QVariantMap();
  return bus.call(call, QDBus::Block, kActivateTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

Result<std::string> SingleInstance::resetPageKey(
    const std::string& lockPath, const std::function<Result<std::string>()>& resetFile,
    const std::function<QDBusConnection()>& bus) {
  createFolderOf(lockPath);
  const std::string gatePath = besideLock(lockPath, kResetGateFileName);
  // Opened before the lock so that it is closed after it: a launch that gets the gate must not
  // find the lock still held by us. Without the gate the key is as safe, the lock alone keeping
  // apps out; a launch meanwhile may then take us for a running app, and with a bus it tries
  // the lock again.
  const OpenFile gate(openLockFile(gatePath));
  const OpenFile lock(openLockFile(lockPath));
  if (lock.fd < 0) {
    return resetFailure("cannot open the lock file " + lockPath + ": " + std::strerror(errno));
  }
  const Clock::time_point deadline = Clock::now() + kHeldLockPatience;
  std::optional<QDBusConnection> connection;
  for (;;) {
    if (gate.fd >= 0 && lockBy(gate.fd, LOCK_EX, Clock::now() + kGatePatience) != 0) {
      return resetFailure("another nimbrel --reset-key holds " + gatePath + "; try again");
    }
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      return resetFile();  // the lock, then the gate, are let go of on the way out
    }
    const int error = errno;
    if (gate.fd >= 0) ::flock(gate.fd, LOCK_UN);
    if (error != EWOULDBLOCK) {
      return resetFailure("cannot lock " + lockPath + ": " + std::strerror(error));
    }
    // Nimbrel runs: only it can drop its pages and take the new key, so it makes the key itself.
    if (!connection) connection = bus();
    if (!connection->isConnected()) {
      return resetFailure(
          "Nimbrel is running but cannot be reached without a session bus; use Reset Page "
          "Key... in its menu, or quit it and run nimbrel --reset-key again");
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kBusName), QString::fromLatin1(kObjectPath),
        QString::fromLatin1(kInterface), QStringLiteral("ActivateAction"));
    call << QString::fromLatin1(kResetKeyAction) << QVariantList() << QVariantMap();
    const QDBusMessage reply = connection->call(call, QDBus::Block, kResetKeyTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) {
      return std::string(
          "the running Nimbrel reset the page key and disconnected every page; copy a new "
          "snippet from its menu (Copy Snippet) or with nimbrel --snippet, and make a new "
          "bookmark with Connect with a Bookmark...");
    }
    // Nobody has the name: the app holding the lock is starting or quitting. Either it takes
    // the name or it lets go of the lock, soon.
    const QString why = reply.errorName();
    if ((why != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") &&
         why != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) ||
        Clock::now() >= deadline) {
      return resetFailure("the running Nimbrel did not reset the page key: " +
                          reply.errorMessage().toStdString());
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

QString SingleInstance::introspect(const QString&) const {
  return QStringLiteral(
      "<interface name=\"org.freedesktop.Application\">"
      "<method name=\"Activate\"><arg type=\"a{sv}\" name=\"platform_data\" direction=\"in\"/></method>"
      "<method name=\"Open\"><arg type=\"as\" name=\"uris\" direction=\"in\"/>"
      "<arg type=\"a{sv}\" name=\"platform_data\" direction=\"in\"/></method>"
      "<method name=\"ActivateAction\"><arg type=\"s\" name=\"action_name\" direction=\"in\"/>"
      "<arg type=\"av\" name=\"parameter\" direction=\"in\"/>"
      "<arg type=\"a{sv}\" name=\"platform_data\" direction=\"in\"/></method>"
      "</interface>");
}

bool SingleInstance::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.type() != QDBusMessage::MethodCallMessage ||
      message.interface() != QLatin1String(kInterface)) {
    return false;
  }
  const QString member = message.member();
  if (member != QLatin1String("Activate") && member != QLatin1String("Open") &&
      member != QLatin1String("ActivateAction")) {
    return false;
  }
  if (member == QLatin1String("ActivateAction") && !message.arguments().isEmpty() &&
      message.arguments().first().toString() == QLatin1String(kResetKeyAction)) {
    // The caller hears back once the key is reset, on the main thread.
    message.setDelayedReply(true);
    log_.notice("asked to reset the page key by " + message.service().toStdString());
    QMetaObject::invokeMethod(this, [this, message, connection] {
      const Status reset =
          onResetKey ? onResetKey() : internalFailure("no page key to reset here");
      connection.send(reset.ok() ? message.createReply()
                                 : message.createErrorReply(
                                       QDBusError::Failed,
                                       QString::fromStdString(reset.error().message)));
    }, Qt::QueuedConnection);
    return true;
  }
  // Nimbrel opens no files and has no other actions: every other call means "show yourself".
  connection.send(message.createReply());
  log_.info("asked to show itself by " + message.service().toStdString());
  // The bus may deliver on its own thread; the window work belongs to the main thread.
  QMetaObject::invokeMethod(this, [this] {
    if (onActivate) onActivate();
  }, Qt::QueuedConnection);
  return true;
}

}  // namespace nimbrel
