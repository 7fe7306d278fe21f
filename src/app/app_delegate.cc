#include "app/app_delegate.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QPalette>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/autostart.h"
#include "app/icons.h"
#include "app/setup_instructions.h"
#include "browser/browser_listener.h"
#include "browser/connector_snippet.h"
#include "core/page_key.h"
#include "core/request_handler.h"
#include "core/socket_server.h"
#include "protocol/socket_protocol.h"

#ifndef NIMBREL_APP_IDENTIFIER
#define NIMBREL_APP_IDENTIFIER "dev.nimbrel.Nimbrel"
#endif

namespace nimbrel {

namespace {

class ListenerService : public Service {
 public:
  ListenerService(std::shared_ptr<PageHub> hub, uint16_t port, std::string pageKey,
                  ConnectionLimitSettings limits)
      : listener_(std::move(hub), port, options(std::move(pageKey), limits)) {}
  void start() override {
    if (Status started = listener_.start(); !started.ok()) throw ProtocolException(started.error());
  }
  void stop() override { listener_.stop(); }

 private:
  static BrowserListener::Options options(std::string pageKey, ConnectionLimitSettings limits) {
    BrowserListener::Options options;
    options.pageKey = std::move(pageKey);
    options.limits = limits;
    return options;
  }

  BrowserListener listener_;
};

class SocketService : public Service {
 public:
  SocketService(std::shared_ptr<PageHub> hub, const std::string& path, double readTimeout)
      : server_(path, readTimeout,
                [handler = RequestHandler(std::move(hub))](
                    std::string request, std::function<void(std::string)> reply) {
                  handler.handle(std::move(request), std::move(reply));
                }) {}
  void start() override { server_.start(); }
  void stop() override { server_.stop(); }

 private:
  SocketServer server_;
};

// Where StatusNotifierItem hosts (KDE, the GNOME AppIndicator extension, most panels) are
// announced.
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// Whether an X11 system tray (the XEmbed kind) runs: a client owns _NET_SYSTEM_TRAY_S<screen>
// on one of the display's screens. Asked of the X server directly: Qt's
// QSystemTrayIcon::isSystemTrayAvailable() also asks the session bus for a StatusNotifierItem
// host and keeps that first answer for the life of the process, so asking it while no panel runs
// would later put the item into an X11 tray even once a watcher has come.
bool x11HasSystemTray() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
  };
  const int screens = xcb_setup_roots_length(xcb_get_setup(connection));
  for (int screen = 0; screen < screens; ++screen) {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, /*only_if_exists=*/1, static_cast<uint16_t>(name.size()),
                        name.data()),
        nullptr));
    // A name no client ever made has no owner either.
    if (!atom || atom->atom == XCB_ATOM_NONE) continue;
    std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                      nullptr));
    if (owner && owner->owner != XCB_WINDOW_NONE) return true;
  }
  return false;
}

// Whether the desktop has a status area: a StatusNotifierItem watcher on the session bus, or, on
// X11, a system tray.
bool desktopHasStatusArea() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface()->isServiceRegistered(
                               QString::fromLatin1(kStatusNotifierWatcher))) {
    return true;
  }
  return QGuiApplication::platformName() == QLatin1String("xcb") && x11HasSystemTray();
}

}  // namespace

AppDelegate::Options AppDelegate::Options::standard() {
  Options options;
  options.port = BrowserListener::defaultPort;
  options.socketPath = SocketProtocol::defaultSocketPath();
  options.statusAreaAvailable = desktopHasStatusArea;
  options.autostartPath = Autostart::path();
  options.limits = connectionLimitsFromSettings();
  return options;
}

ConnectionLimitSettings AppDelegate::connectionLimitsFromSettings() {
  // ~/.config/Nimbrel/Nimbrel.conf on Linux, [limits] maxConnections=512, byteBudgetMiB=64;
  // a missing, unreadable or non-positive value keeps the default.
  ConnectionLimitSettings limits;
  QSettings settings(QStringLiteral("Nimbrel"), QStringLiteral("Nimbrel"));
  bool ok = false;
  const qlonglong connections = settings.value(QStringLiteral("limits/maxConnections")).toLongLong(&ok);
  if (ok && connections > 0) limits.maxConnections = static_cast<size_t>(connections);
  const qlonglong mebibytes = settings.value(QStringLiteral("limits/byteBudgetMiB")).toLongLong(&ok);
  if (ok && mebibytes > 0 && mebibytes <= 1024 * 1024) {
    limits.byteBudget = static_cast<size_t>(mebibytes) * 1024 * 1024;
  }
  return limits;
}

const Logger& AppDelegate::log() {
  static const Logger handle(NIMBREL_APP_IDENTIFIER, "app");
  return handle;
}

AppDelegate::AppDelegate(Bundle bundle, Surfaces surfaces, Options options)
    : bundle_(std::move(bundle)),
      surfaces_(std::move(surfaces)),
      options_(std::move(options)),
      hub_(PageHub::create()),
      notifier_(std::make_shared<PageNotifier>(surfaces_.notifications, log())) {}

AppDelegate::~AppDelegate() {
  // The servers go first, so that no page event is under way while the callback is cleared.
  listener_.reset();
  socketServer_.reset();
  hub_->onEvent = nullptr;
  delete aboutWindow_;
  delete actionsWindow_;
  if (statusItem_) statusItem_->setContextMenu(nullptr);
}

Service& AppDelegate::listener() {
  if (!listener_) {
    listener_ = options_.makeListener ? options_.makeListener(hub_)
                                      : std::make_unique<ListenerService>(hub_, options_.port,
                                                                          pageKey_, options_.limits);
  }
  return *listener_;
}

Service& AppDelegate::socketServer() {
  if (!socketServer_) {
    socketServer_ = options_.makeSocketServer
                        ? options_.makeSocketServer(hub_)
                        : std::make_unique<SocketService>(hub_, options_.socketPath,
                                                          options_.socketReadTimeout);
  }
  return *socketServer_;
}

StatusMenu& AppDelegate::statusMenu() {
  if (!statusMenu_) {
    QPointer<AppDelegate> self(this);
    StatusMenu::Actions actions;
    actions.copyConnector = [self] {
      if (self) self->copyConnector();
    };
    actions.copySetupInstructions = [self] {
      if (self) self->copySetupInstructions();
    };
    actions.showAbout = [self] {
      if (self) self->showAbout();
    };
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
  hub_->onEvent = [notifier = notifier_](const PageEvent& event) { notifier->post(event); };

  updateChecker_ = Configuration::makeUpdateChecker(bundle_, surfaces_, log(),
                                                    options_.scheduledUpdateChecks);

  if (options_.statusItem) {
    createStatusItem();
    if (!statusItem_) {
      log().notice("no status item: the desktop has no status area yet; showing the Nimbrel "
                   "window and waiting for one");
      // A panel that starts after the app at login, or an AppIndicator extension switched on
      // later, announces itself here.
      statusAreaWatcher_ = new QDBusServiceWatcher(
          QString::fromLatin1(kStatusNotifierWatcher), QDBusConnection::sessionBus(),
          QDBusServiceWatcher::WatchForRegistration, this);
      connect(statusAreaWatcher_, &QDBusServiceWatcher::serviceRegistered, this,
              [this] { createStatusItem(); });
    }
  }

  startServing();
  // Without an item the window is the app's only face: it shows from the start.
  if (options_.statusItem && !statusItem_) activate();
}

void AppDelegate::createStatusItem() {
  if (statusItem_) return;
  const bool available =
      options_.statusAreaAvailable ? options_.statusAreaAvailable() : desktopHasStatusArea();
  if (!available) return;
  statusItem_ = new QSystemTrayIcon(this);
  statusItem_->setIcon(StatusIcon::image(bundle_.resourcesPath(),
                                         QGuiApplication::palette().color(QPalette::WindowText)));
  statusItem_->setToolTip(QString::fromLatin1(StatusIcon::kDescription));
  // Desktops differ on which click opens an item's menu; both open it here. On Wayland the
  // pointer's global position is unknown to the app, so a click there opens the window instead.
  connect(statusItem_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger || !menu_) return;
            if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
              activate();
            } else {
              menu_->popup(QCursor::pos());
            }
          });
  if (menu_) statusItem_->setContextMenu(menu_.get());
  statusItem_->show();
  if (statusAreaWatcher_) {
    log().info("status area appeared: status item created");
    statusAreaWatcher_->deleteLater();
    statusAreaWatcher_ = nullptr;
  }
}

void AppDelegate::activate() {
  if (!actionsWindow_) {
    actionsWindow_ = new ActionsWindow();
    actionsWindow_->setMenu(menu_.get());
  }
  actionsWindow_->present();
}

void AppDelegate::toggleStartAtLogin() {
  const bool on = !Autostart::enabled(options_.autostartPath);
  std::string error;
  if (Autostart::set(options_.autostartPath, on, bundle_.executablePath, &error)) {
    log().info(std::string(on ? "start at login on: " : "start at login off: ") +
               options_.autostartPath);
  } else {
    log().error("start at login: " + error);
  }
  statusMenu().setStartsAtLogin(Autostart::enabled(options_.autostartPath));
}


void AppDelegate::applicationWillTerminate() { stopServing(); }

void AppDelegate::startServing() {
  startupFailures_.clear();
  // Pages join with the key kept beside the socket; without it the listener cannot admit any.
  Result<std::string> key = PageKey::loadOrCreate(PageKey::pathBeside(options_.socketPath));
  if (key.ok()) pageKey_ = key.value();
  try {
    if (!key.ok()) throw ProtocolException(key.error());
    listener().start();
    log().info("browser listener on 127.0.0.1:" + std::to_string(options_.port));
  } catch (const std::exception& e) {
    startupFailures_.push_back(std::string("Browser listener: ") + e.what());
    log().error(std::string("browser listener failed: ") + e.what());
  }
  try {
    socketServer().start();
    log().info("socket at " + options_.socketPath);
  } catch (const std::exception& e) {
    startupFailures_.push_back(std::string("Helper socket: ") + e.what());
    log().error(std::string("socket failed: ") + e.what());
  }
  serving_ = true;
  buildMenu();
}

void AppDelegate::stopServing() {
  socketServer().stop();
  listener().stop();
  serving_ = false;
  startupFailures_.clear();
  // The menu outlives the status item only in tests, which look at it after quitting.
  if (statusItem_ || menu_) buildMenu();
}

void AppDelegate::buildMenu() {
  std::unique_ptr<QMenu> fresh = statusMenu().build(
      serving_, startupFailures_, updateChecker_ && updateChecker_->canCheck(),
      Autostart::enabled(options_.autostartPath));
  connect(fresh.get(), &QMenu::aboutToShow, this, &AppDelegate::menuWillOpen);
  if (statusItem_) statusItem_->setContextMenu(fresh.get());
  if (actionsWindow_) actionsWindow_->setMenu(fresh.get());
  std::unique_ptr<QMenu> previous = std::move(menu_);
  menu_ = std::move(fresh);
  // A menu that is open right now goes once it has closed.
  if (previous && previous->isVisible()) previous.release()->deleteLater();
}

void AppDelegate::menuWillOpen() {
  refreshNotificationsLine();
  // The entry may have been changed outside the app (a settings panel, by hand).
  statusMenu().setStartsAtLogin(Autostart::enabled(options_.autostartPath));
}

void AppDelegate::refreshNotificationsLine() {
  QPointer<AppDelegate> self(this);
  notifier_->notificationsOff([self](bool off) {
    if (self) self->statusMenu().setNotificationsOff(off);
  });
}

void AppDelegate::copyConnector() {
  if (pageKey_.empty()) {
    // Without a key no page could join with the snippet; the menu shows why there is none.
    log().error("connector not copied: there is no page key");
    return;
  }
  surfaces_.copyText(ConnectorSnippet::text(pageKey_));
  log().info("connector copied");
}

void AppDelegate::copySetupInstructions() {
  std::string helper = SetupInstructions::helperPath(bundle_);
  surfaces_.copyText(SetupInstructions::text(helper));
  log().info("setup instructions copied, helper at " + helper);
}

void AppDelegate::closeAbout() {
  if (!aboutWindow_) return;
  aboutWindow_->close();
  aboutWindow_->deleteLater();
  aboutWindow_ = nullptr;
}

void AppDelegate::showAbout() {
  closeAbout();
  QPointer<AppDelegate> self(this);
  auto* panel = new AboutPanel(
      svgIcon(QString::fromStdString(bundle_.resourcesPath() + "/" + kAppIconFile),
              AboutPanel::kIconSize),
      bundle_.version(), [self] {
        if (self) self->closeAbout();
      });
  aboutWindow_ = panel;
  panel->present();
}

}  // namespace nimbrel
