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
#include <cstring>

#include "core/app_folder.h"

namespace nimbrel {

namespace {

// The second launch waits this long for the first to answer "show yourself".
constexpr int kActivateTimeoutMs = 3000;
// `nimbrel --reset-key` waits this long for the running app to reset its key.
constexpr int kResetKeyTimeoutMs = 10000;

ProtocolError resetFailure(std::string message) {
  return ProtocolError{ProtocolErrorCode::internalFailure, std::move(message)};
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
  if (const size_t slash = lockPath_.rfind('/'); slash != std::string::npos && slash > 0) {
    // A folder that cannot be made shows up as a lock file that cannot be opened, below.
    AppFolder::create(lockPath_.substr(0, slash));
  }
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    log_.error("cannot open the lock file " + lockPath_ + ": " + std::strerror(errno) +
               "; Nimbrel does not start without it");
    return Claim::failed;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (error == EWOULDBLOCK) {
      log_.notice("Nimbrel is already running");
      if (bus_.isConnected() && !activateRunning(bus_)) {
        log_.notice("the running Nimbrel did not answer on the session bus");
      }
      return Claim::anotherRuns;
    }
    log_.error("cannot lock " + lockPath_ + ": " + std::strerror(error) +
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
  if (const size_t slash = lockPath.rfind('/'); slash != std::string::npos && slash > 0) {
    AppFolder::create(lockPath.substr(0, slash));
  }
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return resetFailure("cannot open the lock file " + lockPath + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    Result<std::string> outcome = resetFile();
    ::close(fd);  // releases the lock
    return outcome;
  }
  const int error = errno;
  ::close(fd);
  if (error != EWOULDBLOCK) {
    return resetFailure("cannot lock " + lockPath + ": " + std::strerror(error));
  }
  // Nimbrel runs: only it can drop its pages and take the new key, so it makes the key itself.
  QDBusConnection connection = bus();
  if (!connection.isConnected()) {
    return resetFailure(
        "Nimbrel is running but cannot be reached without a session bus; use Reset Page Key... "
        "in its menu, or quit it and run nimbrel --reset-key again");
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kBusName), QString::fromLatin1(kObjectPath),
      QString::fromLatin1(kInterface), QStringLiteral("ActivateAction"));
  call << QString::fromLatin1(kResetKeyAction) << QVariantList() << QVariantMap();
  const QDBusMessage reply = connection.call(call, QDBus::Block, kResetKeyTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    return resetFailure("the running Nimbrel did not reset the page key: " +
                        reply.errorMessage().toStdString());
  }
  return std::string(
      "the running Nimbrel reset the page key and disconnected every page; copy a new snippet "
      "from its menu (Website connect) or with nimbrel --snippet");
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
      const std::optional<std::string> failure =
          onResetKey ? onResetKey() : std::optional<std::string>("no page key to reset here");
      connection.send(failure ? message.createErrorReply(QDBusError::Failed,
                                                         QString::fromStdString(*failure))
                              : message.createReply());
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
