/*
 * Owns the long-lived parts of the application and runs them in order from launch to quit. Launch
 * sets up notifications, page events, the update checker and the status item, then starts the
 * servers, whose result goes into the first menu. Whenever serving starts or stops the whole menu
 * is built anew and handed to the status item and, if it exists, the actions window; the delegate
 * keeps ownership. Smaller changes, such as the check mark, are made on the current menu.
 * Callbacks that can outlive the delegate hold a QPointer and do nothing once it is gone.
 */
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

// Fields not set here keep the defaults that Options declares.
AppDelegate::Options AppDelegate::Options::standard() {
  Options options;
  options.port = BrowserListener::defaultPort;
  options.socketPath = SocketProtocol::defaultSocketPath();
  options.statusAreaAvailable = StatusItem::desktopHasStatusArea;
  options.autostartPath = Autostart::path();
  options.limits = connectionLimitsFromSettings();
  options.pages = pageLimitsFromSettings();
  options.pageBadge = pageBadgeFromSettings();
  return options;
}

// Built on the first call, which the language makes thread-safe, so it is ready even for the
// constructor's initialiser list.
const Logger& AppDelegate::log() {
  static const Logger handle(NIMBREL_APP_IDENTIFIER, "app");
  return handle;
}

// The later initialisers read the members, not the parameters, which have been moved from by then.
// Members are initialised in declaration order, so bundle_, surfaces_ and options_ must be
// declared before the rest, and servers_ before menuActions_.
AppDelegate::AppDelegate(Bundle bundle, Surfaces surfaces, Options options)
    : bundle_(std::move(bundle)),
      surfaces_(std::move(surfaces)),
      options_(std::move(options)),
      servers_(std::make_unique<Servers>(options_)),
      notifier_(std::make_shared<PageNotifier>(surfaces_.notifications, log())),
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

// Created on first use and then kept, so the actions are wired once however often the menu is
// rebuilt.
StatusMenu& AppDelegate::statusMenu() {
  if (!statusMenu_) {
    QPointer<AppDelegate> self(this);
    StatusMenu::Actions actions;
    menuActions_->wire(actions);
    // The checker is looked up when the entry is chosen, not when it is wired, so a menu made
    // before the checker exists still works.
    actions.checkForUpdates = [self] {
      if (self && self->updateChecker_) self->updateChecker_->checkForUpdates();
    };
    actions.toggleStartAtLogin = [self] {
      if (self) self->toggleStartAtLogin();
    };
    // Quitting leaves the event loop, whose aboutToQuit runs applicationWillTerminate.
    actions.quit = [] { QCoreApplication::quit(); };
    statusMenu_ = std::make_unique<StatusMenu>(std::move(actions), bundle_.version());
  }
  return *statusMenu_;
}

void AppDelegate::applicationDidFinishLaunching() {
  QPointer<AppDelegate> self(this);
  notifier_->requestAuthorization([self] {
    if (self) self->refreshNotificationsLine();
  });

  // The callback holds the notifier only: it runs on the listener's thread.
  hub()->onEvent = [notifier = notifier_](const PageEvent& event) { notifier->post(event); };

  // Must exist before startServing(), because building the menu asks it whether a check is
  // possible.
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

  // Builds the first menu, so it comes before the window is shown: activate() passes menu_ to a
  // new window.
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
  // Failures from an earlier start must not show up in the new menu.
  startupFailures_.clear();
  const Servers::Started started = servers_->start();
  // The two servers are judged separately: one can fail while the other serves, and each failure
  // gets its own line.
  if (started.listenerFailure) {
    startupFailures_.push_back("Browser listener: " + *started.listenerFailure);
    log().error("browser listener failed: " + *started.listenerFailure);
  } else {
    log().info("browser listener on 127.0.0.1:" + std::to_string(options_.port));
  }
  if (started.socketFailure) {
    startupFailures_.push_back("Helper socket: " + *started.socketFailure);
    log().error("socket failed: " + *started.socketFailure);
  } else {
    log().info("socket at " + options_.socketPath);
  }
  // Set whatever the outcome; the menu is given the failures alongside this flag.
  serving_ = true;
  buildMenu();
}

void AppDelegate::stopServing() {
  servers_->stop();
  // Both fields are inputs to the menu, so they change before it is rebuilt.
  serving_ = false;
  startupFailures_.clear();
  // The menu outlives the status item only in tests, which look at it after quitting.
  if (hasStatusItem() || menu_) buildMenu();
}

void AppDelegate::buildMenu() {
  // Without an update checker the third argument is false.
  std::unique_ptr<QMenu> fresh = statusMenu().build(
      serving_, startupFailures_, updateChecker_ && updateChecker_->canCheck(),
      menuActions_->startsAtLogin());
  connect(fresh.get(), &QMenu::aboutToShow, this, &AppDelegate::menuWillOpen);
  statusItem_->setMenu(fresh.get());
  if (actionsWindow_) actionsWindow_->setMenu(fresh.get());
  // The old menu stays alive until both holders have the new one, as the window still disconnects
  // from the old. It is then deleted at the end of this function, unless it is open, when
  // release() hands it to the event loop.
  std::unique_ptr<QMenu> previous = std::move(menu_);
  menu_ = std::move(fresh);
  // A menu that is open right now goes once it has closed.
  if (previous && previous->isVisible()) previous.release()->deleteLater();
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
  // The answer comes through a callback, possibly after the menu has opened, so it updates
  // whichever menu is current then.
  notifier_->notificationsOff([self](bool off) {
    if (self) self->statusMenu().setNotificationsOff(off);
  });
}

}  // namespace nimbrel
