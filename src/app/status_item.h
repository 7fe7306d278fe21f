// The app's item in the desktop's status area: a QSystemTrayIcon with the status menu, created
// once the desktop has a status area, and a watch on the session bus for one that comes later.
//
// Main thread only.
#ifndef NIMBREL_APP_STATUS_ITEM_H_
#define NIMBREL_APP_STATUS_ITEM_H_

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "app/logger.h"

class QDBusServiceWatcher;
class QSystemTrayIcon;

namespace nimbrel {

class StatusItem : public QObject {
 public:
  // Whether the desktop has a status area: a StatusNotifierItem watcher on the session bus, or,
  // on X11, a system tray.
  static bool desktopHasStatusArea();

  // `areaAvailable` answers whether there is a status area now (empty: desktopHasStatusArea);
  // `openWindow` runs for a click where the menu cannot pop up at the pointer (Wayland). The
  // icon is drawn from `resourcesPath`. *log must outlive this object.
  StatusItem(std::string resourcesPath, std::function<bool()> areaAvailable,
             std::function<void()> openWindow, const Logger& log);
  // Detaches the menu, which may go after the icon.
  ~StatusItem() override;
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Creates and shows the icon, if there is none yet and the desktop now has a status area.
  void create();
  // Waits for a StatusNotifierItem watcher to register on the session bus, then creates the
  // icon. A panel that starts after the app at login, or an AppIndicator extension switched on
  // later, announces itself there.
  void waitForArea();
  // The menu the icon opens; it may also be set before the icon exists. *menu must stay live
  // until the next call.
  void setMenu(QMenu* menu);

  // The icon's tool tip: "Nimbrel", then one line per problem (a port held by another program),
  // so that the panel shows it without the menu being opened. It may also be set before the icon
  // exists.
  void setProblems(const std::vector<std::string>& problems);
  // The tool tip the icon shows, or will show once created.
  QString toolTip() const { return toolTip_; }

  bool exists() const { return icon_ != nullptr; }

 private:
  const std::string resourcesPath_;
  const std::function<bool()> areaAvailable_;
  const std::function<void()> openWindow_;
  const Logger& log_;

  QPointer<QMenu> menu_;                      // the menu to install, owned by the delegate
  QString toolTip_;                           // the icon's tool tip
  QSystemTrayIcon* icon_ = nullptr;           // child of this object; null without a status area
  QDBusServiceWatcher* areaWatcher_ = nullptr;  // child of this object while waiting
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_STATUS_ITEM_H_
