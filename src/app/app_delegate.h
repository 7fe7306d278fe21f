// The application delegate: owns the page hub and both servers for the life of the process,
// starts them at launch, shows their failures in the status menu, wires page events to the
// notifier and to the menu's list of pages, and stops the servers at quit (the socket server
// first). It builds the menu and hands it to the status item (status_item.h) and the actions
// window; what the menu's items do lives in menu_actions.h.
//
// Main thread only, except the hub's event callback, which runs on the listener's thread and
// touches only the notifier and the posting of the menu's page refresh.
#ifndef NIMBREL_APP_APP_DELEGATE_H_
#define NIMBREL_APP_APP_DELEGATE_H_

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/about_panel.h"
#include "app/actions_window.h"
#include "app/bundle.h"
#include "app/logger.h"
#include "app/menu_actions.h"
#include "app/page_notifier.h"
#include "app/servers.h"
#include "app/status_item.h"
#include "app/status_menu.h"
#include "app/surfaces.h"
#include "app/updates.h"
#include "browser/base/connection_limits.h"
#include "core/page_hub.h"

namespace nimbrel {

class AppDelegate : public QObject {
 public:
  // The servers' options (standard() reads the listener's limits from the user's settings),
  // then the shell's own.
  struct Options : Servers::Options {
    // Whether to put an item in the desktop's status area (tests keep the menu to themselves).
    bool statusItem = true;
    // Whether the desktop has a status area now; empty means ask the session bus and Qt.
    std::function<bool()> statusAreaAvailable;
    // The XDG autostart entry behind "Start at Login".
    std::string autostartPath;
    // Whether the update checker also checks quietly at launch and daily.
    bool scheduledUpdateChecks = true;
    // How often the browser listener tries again while another program holds its port.
    std::chrono::milliseconds listenerRetryInterval = std::chrono::seconds(3);
    // Whether a connected tab going to the background brings a notification.
    bool backgroundTabNotifications = false;

    // The real port and socket path, and the limits (connections, pages per origin), the badge
    // and the background tabs' notifications from the user's settings (user_settings.h).
    static Options standard();
  };

  AppDelegate(Bundle bundle, Surfaces surfaces, Options options);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The application's log handle: the application identifier as subsystem, category "app".
  static const Logger& log();

  // Launch: asks about notifications (without waiting), wires page events to the notifier,
  // creates the update checker and the status item, then starts serving.
  void applicationDidFinishLaunching();
  // Quit: stops serving.
  void applicationWillTerminate();

  // Starts both servers and rebuilds the menu with their failures. While another program holds
  // the browser port, the listener tries again every listenerRetryInterval; once it serves, its
  // line leaves the menu.
  void startServing();
  void stopServing();
  void buildMenu();

  // Each time the menu opens: refreshes the notifications line.
  void menuWillOpen();
  // Shows the hub's pages in the menu's page section; after page events, on the main thread.
  void refreshPages();
  void refreshNotificationsLine();

  void showAbout() { menuActions_->showAbout(); }
  // Writes or removes the autostart entry, then sets the check mark from the file.
  void toggleStartAtLogin();
  // Another launch asked this app to show itself: the actions window comes to the front.
  void activate();
  // `nimbrel --reset-key` asked this app to reset the page key: as the menu's item does, without
  // asking. A failure says why not.
  Status resetPageKey() { return menuActions_->resetPageKey(); }
  // Creates the status item, if there is none yet and the desktop now has a status area.
  void createStatusItem() { statusItem_->create(); }

  // For the entry point and tests.
  bool serving() const { return serving_; }
  const std::vector<std::string>& startupFailures() const { return startupFailures_; }
  QMenu* menu() const { return menu_.get(); }
  AboutPanel* aboutPanel() const { return menuActions_->aboutPanel(); }
  StatusMenu& statusMenu();
  UpdateChecking* updateChecker() const { return updateChecker_.get(); }
  const std::shared_ptr<PageHub>& hub() const { return servers_->hub(); }
  bool hasStatusItem() const { return statusItem_->exists(); }
  QString statusToolTip() const { return statusItem_->toolTip(); }
  ActionsWindow* actionsWindow() const { return actionsWindow_; }

 private:
  // Arms the timer that starts the browser listener again until the port is free.
  void retryListenerLater();

  const Bundle bundle_;
  const Surfaces surfaces_;
  const Options options_;

  QPointer<ActionsWindow> actionsWindow_;  // the window shown without a status item
  std::unique_ptr<QMenu> menu_;            // the installed menu
  std::unique_ptr<Servers> servers_;       // the hub, the listener and the socket server
  std::shared_ptr<PageNotifier> notifier_;
  std::unique_ptr<MenuActions> menuActions_;  // reads the page key from *servers_
  std::unique_ptr<StatusItem> statusItem_;    // an icon only while there is a status area
  std::unique_ptr<UpdateChecking> updateChecker_;
  bool serving_ = false;
  // A refreshPages() is on its way to the main thread; set on the listener's thread.
  std::atomic<bool> pagesRefreshPosted_{false};
  std::vector<std::string> startupFailures_;
  QTimer* listenerRetry_ = nullptr;  // child of this object; runs while the port is held
  std::unique_ptr<StatusMenu> statusMenu_;  // created on first use
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_APP_DELEGATE_H_
