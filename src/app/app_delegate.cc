#include "app/app_delegate.h"

#include <QCoreApplication>

#include <memory>
#include <string>

#include "app/autostart.h"
#include "app/user_settings.h"
#include "browser/browser_listener.h"
#include "protocol/socket_protocol.h"

#ifndef NIMBREL_APP_IDENTIFIER
// Only a fallback: a build that defines the macro itself keeps its own value.
#define NIMBREL_APP_IDENTIFIER "dev.nimbrel.Nimbrel"
#endif

namespace nimbrel {

namespace {

// The menu's line for a listener that failed: the port line says it all; other failures say
// which server failed.
std::string listenerMenuLine(const Servers::Started& started) {
  return started.listenerPortInUse ? started.listenerLine
                                   : "Browser listener: " + started.listenerLine;
}

}  // namespace

AppDelegate::Options AppDelegate::Options::standard() {
  Options options;
  options.port = BrowserListener::defaultPort;
  options.socketPath = SocketProtocol::defaultSocketPath();
  options.statusAreaAvailable = StatusItem::desktopHasStatusArea;
  options.autostartPath = Autostart::path();
  options.limits = connectionLimitsFromSettings();
  options.pages = pageLimitsFromSettings();
  options.pageBadge = pageBadgeFromSettings();
  options.backgroundTabNotifications = backgroundTabNotificationsFromSettings();
  return options;
}

// Built on the first call, which the language makes thread-safe, so it is ready even for the
// constructor's initialiser list.
const Logger& AppDelegate::log() {
  static const Logger handle(NIMBREL_APP_IDENTIFIER, "app");
  return handle;
}

AppDelegate::AppDelegate(Bundle bundle, Surfaces surfaces, Options options)
    : bundle_(std::move(bundle)),
      surfaces_(std::move(surfaces)),
      options_(std::move(options)),
      servers_(std::make_unique<Servers>(options_)),
      notifier_(std::make_shared<PageNotifier>(surfaces_.notifications, log(),
                                               NotificationThrottle::Settings{},
                                               PageNotifier::Schedule{},
                                               options_.backgroundTabNotifications)),
      menuActions_(std::make_unique<MenuActions>(bundle_, surfaces_, options_.autostartPath,
                                                 *servers_, log())),
      statusItem_(std::make_unique<StatusItem>(bundle_.resourcesPath(),
                                               options_.statusAreaAvailable,
                                               [this] { activate(); }, log())) {}

AppDelegate::~AppDelegate() {
  // The servers go first, so that no page event is under way while the callback is cleared.
  const std::shared_ptr<PageHub> hub = servers_->hub();
  // The local shared pointer keeps the hub alive past this line, so its callback can still be
  // cleared on the next.
  servers_.reset();
  hub->onEvent = nullptr;
  menuActions_.reset();
  // The window has no parent to delete it. Deleting null is harmless when it was never opened.
  delete actionsWindow_;
  statusItem_.reset();
}

StatusMenu& AppDelegate::statusMenu() {
  if (!statusMenu_) {
    QPointer<AppDelegate> self(this);
    StatusMenu::Actions actions;
    menuActions_->wire(actions);
    menuActions_->setItemToolTip = [self](const std::string& item, const std::string& toolTip) {
      if (self) {
        self->statusMenu().setItemToolTip(QString::fromStdString(item),
                                          QString::fromStdString(toolTip));
      }
    };
    actions.checkForUpdates = [self] {
      if (self && self->updateChecker_) self->updateChecker_->checkForUpdates();
    };
    actions.toggleStartAtLogin = [self] {
      if (self) self->toggleStartAtLogin();
    };
    // Quitting leaves the event loop, whose aboutToQuit runs applicationWillTerminate.
    actions.quit = [] { QCoreApplication::quit(); };
    // The hub's events bring the menu's page section up to date afterwards.
    actions.disconnectPage = [self](const std::string& id) {
      if (self) self->hub()->disconnectByUser(id);
    };
    actions.disconnectAllPages = [self] {
      if (self) self->hub()->disconnectAllByUser();
    };
    statusMenu_ = std::make_unique<StatusMenu>(std::move(actions), bundle_.version());
  }
  return *statusMenu_;
}

void AppDelegate::applicationDidFinishLaunching() {
  QPointer<AppDelegate> self(this);
  notifier_->requestAuthorization([self] {
    if (self) self->refreshNotificationsLine();
  });

  // The callback runs on the listener's thread: it hands the event to the notifier and asks the
  // main thread, once for any number of events in a row, to show the pages in the menu. The
  // delegate outlives it (see ~AppDelegate).
  hub()->onEvent = [this, notifier = notifier_](const PageEvent& event) {
    notifier->post(event);
    if (!pagesRefreshPosted_.exchange(true)) {
      QMetaObject::invokeMethod(this, &AppDelegate::refreshPages, Qt::QueuedConnection);
    }
  };

  updateChecker_ = Configuration::makeUpdateChecker(bundle_, surfaces_, log(),
                                                    options_.scheduledUpdateChecks);

  if (options_.statusItem) {
    createStatusItem();
    if (!hasStatusItem()) {
      log().notice("no status item: the desktop has no status area yet; showing the Nimbrel "
                   "window and waiting for one");
      statusItem_->waitForArea();
    }
  }

  startServing();
  // Without an item the window is the app's only face: it shows from the start.
  if (options_.statusItem && !hasStatusItem()) activate();
}

void AppDelegate::activate() {
  // One window is made and reused. If no menu has been built yet it starts empty, and buildMenu()
  // fills it later.
  if (!actionsWindow_) {
    actionsWindow_ = new ActionsWindow();
    actionsWindow_->setMenu(menu_.get());
  }
  actionsWindow_->present();
}

void AppDelegate::toggleStartAtLogin() {
  // The check mark takes the state the toggle reports back rather than assuming that it flipped.
  statusMenu().setStartsAtLogin(menuActions_->toggleStartAtLogin());
}

void AppDelegate::applicationWillTerminate() { stopServing(); }

void AppDelegate::startServing() {
  startupFailures_.clear();
  const Servers::Started started = servers_->start();
  if (!started.listener.ok()) {
    startupFailures_.push_back(listenerMenuLine(started));
    log().error("browser listener failed: " + started.listener.error().rendered());
    if (started.listenerPortInUse) retryListenerLater();
  } else {
    log().info("browser listener on 127.0.0.1:" + std::to_string(options_.port));
  }
  if (!started.socket.ok()) {
    startupFailures_.push_back("Helper socket: " + started.socket.error().message);
    log().error("socket failed: " + started.socket.error().message);
  } else {
    log().info("socket at " + options_.socketPath);
  }
  serving_ = true;
  buildMenu();
}

void AppDelegate::retryListenerLater() {
  if (!listenerRetry_) {
    listenerRetry_ = new QTimer(this);
    listenerRetry_->setInterval(options_.listenerRetryInterval);
    connect(listenerRetry_, &QTimer::timeout, this, [this] {
      const Servers::Started started = servers_->startListener();
      if (started.listenerPortInUse) return;  // still held: the line stays, quietly
      listenerRetry_->stop();
      std::erase(startupFailures_, Servers::portInUseLine(options_.port));
      if (!started.listener.ok()) {
        startupFailures_.insert(startupFailures_.begin(), listenerMenuLine(started));
        log().error("browser listener failed: " + started.listener.error().rendered());
      } else {
        log().info("browser listener on 127.0.0.1:" + std::to_string(options_.port) +
                   " (the port was freed)");
      }
      buildMenu();
    });
  }
  listenerRetry_->start();
}

void AppDelegate::stopServing() {
  if (listenerRetry_) listenerRetry_->stop();
  servers_->stop();
  serving_ = false;
  startupFailures_.clear();
  // The menu outlives the status item only in tests, which look at it after quitting.
  if (hasStatusItem() || menu_) buildMenu();
}

void AppDelegate::buildMenu() {
  std::unique_ptr<QMenu> fresh = statusMenu().build(
      serving_, startupFailures_, updateChecker_ && updateChecker_->canCheck(),
      menuActions_->startsAtLogin());
  connect(fresh.get(), &QMenu::aboutToShow, this, &AppDelegate::menuWillOpen);
  statusItem_->setMenu(fresh.get());
  // A failure (another program on the port) shows on the icon too, without opening the menu.
  statusItem_->setProblems(startupFailures_);
  if (actionsWindow_) actionsWindow_->setMenu(fresh.get());
  std::unique_ptr<QMenu> previous = std::move(menu_);
  menu_ = std::move(fresh);
  // A menu that is open right now goes once it has closed.
  if (previous && previous->isVisible()) previous.release()->deleteLater();
}

void AppDelegate::refreshPages() {
  pagesRefreshPosted_ = false;
  statusMenu().setPages(hub()->list());
  // The window shows the menu's entries as they were when it was given the menu.
  if (actionsWindow_) actionsWindow_->setMenu(menu_.get());
}

// Runs just before the menu appears, so what can be read at once is already up to date when it is
// seen.
void AppDelegate::menuWillOpen() {
  refreshNotificationsLine();
  // The entry may have been changed outside the app (a settings panel, by hand).
  statusMenu().setStartsAtLogin(menuActions_->startsAtLogin());
}

void AppDelegate::refreshNotificationsLine() {
  QPointer<AppDelegate> self(this);
  notifier_->notificationService([self](NotificationService found) {
    if (self) {
      self->statusMenu().setNotificationsOff(found != NotificationService::answers,
                                             found == NotificationService::absent);
    }
  });
}

}  // namespace nimbrel
