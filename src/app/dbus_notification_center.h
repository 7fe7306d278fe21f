// User notifications through the freedesktop notification service on a D-Bus connection.
//
// Linux asks no permission for notifications: a service either answers on the session bus or it
// does not. Each notification is one Notify call with no replacement id and no sound, naming the
// app's icon (app_icon and the image-path hint) and its desktop entry (the desktop-entry hint),
// so that services that group or style notifications by application can. Calls are
// made on the thread this object lives on (the main thread); add() may be called from any thread
// and hops there.
#ifndef NIMBREL_APP_DBUS_NOTIFICATION_CENTER_H_
#define NIMBREL_APP_DBUS_NOTIFICATION_CENTER_H_

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <optional>
#include <vector>

#include "app/surfaces.h"

namespace nimbrel {

class DBusNotificationCenter : public QObject, public NotificationCenter {
 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";
  // How long a call to the service may take before it counts as unanswered.
  static constexpr int kCallTimeoutMs = 5000;
  // The desktop entry's name without ".desktop" (packaging/dev.nimbrel.Nimbrel.desktop).
  static constexpr const char* kDesktopEntry = "dev.nimbrel.Nimbrel";

  // Talks over `bus`, usually QDBusConnection::sessionBus(). `appIconPath` is the icon file
  // each notification names (an absolute path; none when empty). Create it on the main thread.
  explicit DBusNotificationCenter(QDBusConnection bus, QString appIconPath = {},
                                  QObject* parent = nullptr);

  void queryService(ServiceAnswer done) override;
  void add(std::string title, std::string body, Done done) override;

  // `text` with &, < and > written as entities, for services that read the body as markup.
  static QString escapeMarkup(const QString& text);

 private:
  // Runs `next` once the service's capabilities are known (or known to be unavailable).
  void withCapabilities(std::function<void()> next);
  void notify(const QString& title, const QString& body, Done done);

  QDBusConnection bus_;
  const QString appIcon_;  // a file:// address, or empty
  std::optional<QStringList> capabilities_;  // known once the service has answered
  bool asking_ = false;
  std::vector<std::function<void()>> waiting_;  // calls held until the capabilities arrive
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_DBUS_NOTIFICATION_CENTER_H_
