#include "app/status_item.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <string>
#include <utility>

#include "app/icons.h"
#include "app/x11_selection.h"

namespace nimbrel {

namespace {

// Where StatusNotifierItem hosts (KDE, the GNOME AppIndicator extension, most panels) are
// announced.
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// Whether an X11 system tray (the XEmbed kind) runs: a client owns _NET_SYSTEM_TRAY_S<screen>
// on one of the display's screens. Asked of the X server directly: Qt's
// QSystemTrayIcon::isSystemTrayAvailable() also asks the session bus for a StatusNotifierItem
// host and keeps that first answer for the life of the process, so asking it while no panel runs
// would later put the item into an X11 tray even once a watcher has come.
bool x11HasSystemTray() { return x11SelectionOwned(qtX11Connection(), "_NET_SYSTEM_TRAY_S"); }

}  // namespace

bool StatusItem::desktopHasStatusArea() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface()->isServiceRegistered(
                               QString::fromLatin1(kStatusNotifierWatcher))) {
    return true;
  }
  return QGuiApplication::platformName() == QLatin1String("xcb") && x11HasSystemTray();
}

StatusItem::StatusItem(std::string resourcesPath, std::function<bool()> areaAvailable,
                       std::function<void()> openWindow, const Logger& log)
    : resourcesPath_(std::move(resourcesPath)),
      areaAvailable_(std::move(areaAvailable)),
      openWindow_(std::move(openWindow)),
      log_(log),
      toolTip_(QString::fromLatin1(StatusIcon::kDescription)) {}

StatusItem::~StatusItem() {
  if (icon_) icon_->setContextMenu(nullptr);
}

void StatusItem::create() {
  if (icon_) return;
  const bool available = areaAvailable_ ? areaAvailable_() : desktopHasStatusArea();
  if (!available) return;
  icon_ = new QSystemTrayIcon(this);
  icon_->setIcon(StatusIcon::image(resourcesPath_));
  icon_->setToolTip(toolTip_);
  // Desktops differ on which click opens an item's menu; both open it here. On Wayland the
  // pointer's global position is unknown to the app, so a click there opens the window instead.
  connect(icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger || !menu_) return;
            if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
              openWindow_();
            } else {
              menu_->popup(QCursor::pos());
            }
          });
  if (menu_) icon_->setContextMenu(menu_);
  icon_->show();
  if (areaWatcher_) {
    log_.info("status area appeared: status item created");
    areaWatcher_->deleteLater();
    areaWatcher_ = nullptr;
  }
}

void StatusItem::waitForArea() {
  areaWatcher_ = new QDBusServiceWatcher(QString::fromLatin1(kStatusNotifierWatcher),
                                         QDBusConnection::sessionBus(),
                                         QDBusServiceWatcher::WatchForRegistration, this);
  connect(areaWatcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { create(); });
}

void StatusItem::setProblems(const std::vector<std::string>& problems) {
  QString text = QString::fromLatin1(StatusIcon::kDescription);
  for (const std::string& problem : problems) {
    text += QLatin1Char('\n') + QString::fromStdString(problem);
  }
  toolTip_ = text;
  if (icon_) icon_->setToolTip(toolTip_);
}

void StatusItem::setMenu(QMenu* menu) {
  menu_ = menu;
  if (icon_) icon_->setContextMenu(menu);
}

}  // namespace nimbrel
