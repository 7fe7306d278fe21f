/*
 * Notifications go out as asynchronous D-Bus calls, and the outcome comes back through a callback.
 * `add` hops to the object's thread, `withCapabilities` holds the call until the service has been
 * asked what it supports, and `notify` sends it. `queryService` stores the capabilities that
 * `notify` reads to decide on escaping. The capabilities, the waiting list and the asking flag
 * have no lock, so everything but `add` and `escapeMarkup` belongs on the object's thread.
 */
#include "app/dbus_notification_center.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>
#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

namespace nimbrel {

namespace {

QDBusMessage serviceCall(const char* method) {
  return QDBusMessage::createMethodCall(DBusNotificationCenter::kService,
                                        DBusNotificationCenter::kPath,
                                        DBusNotificationCenter::kInterface,
                                        QString::fromLatin1(method));
}

// Whether a failed call found no service at all: nobody owns the name and the bus could start
// no program for it.
bool noService(const QDBusError& error) {
  // The "Spawn." prefix covers the family of errors for a service the bus tried to start and could
  // not. Other errors, such as a timeout, count as a service that does not answer.
  return error.type() == QDBusError::ServiceUnknown ||
         error.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
}

}  // namespace

DBusNotificationCenter::DBusNotificationCenter(QDBusConnection bus, QString appIconPath,
                                               QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      appIcon_(appIconPath.isEmpty() ? QString()
                                     : QUrl::fromLocalFile(appIconPath).toString()) {}

// One pass over the input, so the ampersands it writes are not escaped again. "<b>" grows from 3
// characters to 9.
QString DBusNotificationCenter::escapeMarkup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'&') {
      out += QStringLiteral("&amp;");
    } else if (c == u'<') {
      out += QStringLiteral("&lt;");
    } else if (c == u'>') {
      out += QStringLiteral("&gt;");
    } else {
      out += c;
    }
  }
  return out;
}

void DBusNotificationCenter::queryService(ServiceAnswer done) {
  if (!bus_.isConnected()) {
    std::string error = bus_.lastError().message().toStdString();
    // A connection that was never opened may carry no error text; the fallback keeps the reason
    // from being empty.
    if (error.empty()) error = "no session bus";
    // Queued, so `done` never runs inside this call, and dropped if this object is destroyed
    // first.
    QMetaObject::invokeMethod(
        this, [done, error] { done(NotificationService::absent, internalFailure(error)); },
        Qt::QueuedConnection);
    return;
  }
  // GetCapabilities also starts a service that the bus activates on demand.
  auto* watcher = new QDBusPendingCallWatcher(
      bus_.asyncCall(serviceCall("GetCapabilities"), kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, done](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<QStringList> reply = *w;
            // The watcher is still emitting its signal here, so it must not be deleted at once.
            w->deleteLater();
            if (reply.isValid()) {
              // Stored before `done` runs, because the calls that `withCapabilities` releases from
              // there read it. A failure stores nothing, so a later notification asks again.
              capabilities_ = reply.value();
              done(NotificationService::answers, Status());
              return;
            }
            done(noService(reply.error()) ? NotificationService::absent
                                          : NotificationService::notAnswering,
                 internalFailure(reply.error().message().toStdString()));
          });
}

void DBusNotificationCenter::add(std::string title, std::string body, Done done) {
  // The hub reports page events on its own threads; D-Bus replies arrive on this object's.
  QMetaObject::invokeMethod(
      this,
      [this, title = QString::fromStdString(title), body = QString::fromStdString(body),
       done = std::move(done)]() mutable {
        withCapabilities([this, title, body, done] { notify(title, body, done); });
      },
      Qt::QueuedConnection);
}

void DBusNotificationCenter::withCapabilities(std::function<void()> next) {
  // Without a bus there is nothing to ask; `notify` then reports the failure itself.
  if (capabilities_ || !bus_.isConnected()) {
    next();
    return;
  }
  // Queued before the check below, so a call that arrives during a pending question is kept and
  // shares its answer.
  waiting_.push_back(std::move(next));
  if (asking_) return;
  asking_ = true;
  // The result is ignored on purpose of delivery: the held calls run after a failure too, and each
  // reports its own error from Notify.
  queryService([this](NotificationService, const Status&) {
    asking_ = false;
    // The loop runs over a local list, so `waiting_` is already empty and ready for new calls
    // while the held ones run.
    auto ready = std::move(waiting_);
    waiting_.clear();
    for (auto& call : ready) call();
  });
}

void DBusNotificationCenter::notify(const QString& title, const QString& body, Done done) {
  if (!bus_.isConnected()) {
    if (done) done(internalFailure("no session bus"));
    return;
  }
  // Page titles and addresses come from web pages: a service that reads the body as markup
  // must show them as text, not as links or images. When the capabilities are unknown, escape.
  bool markup = !capabilities_ || capabilities_->contains(QStringLiteral("body-markup"));
  QVariantMap hints;
  hints.insert(QStringLiteral("suppress-sound"), true);
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
  if (!appIcon_.isEmpty()) hints.insert(QStringLiteral("image-path"), appIcon_);
  QDBusMessage call = serviceCall("Notify");
  // The arguments must follow the order and types of the Notify signature. A plain 0 would be sent
  // as a signed integer, hence `uint(0)`; -1 leaves the display time to the service.
  call << QStringLiteral("Nimbrel") << uint(0) << appIcon_ << title
       << (markup ? escapeMarkup(body) : body) << QStringList() << hints << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [done](QDBusPendingCallWatcher* w) {
    // A reply that does not hold a `uint` counts as an error too, as does a call that exceeds
    // kCallTimeoutMs.
    QDBusPendingReply<uint> reply = *w;
    w->deleteLater();
    if (!done) return;
    if (reply.isError()) {
      done(internalFailure(reply.error().message().toStdString()));
    } else {
      done(Status());
    }
  });
}

}  // namespace nimbrel
