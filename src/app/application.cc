#include "app/application.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/bundle.h"
#include "app/command_line.h"
#include "app/extension_setup.h"
#include "app/icons.h"
#include "app/single_instance.h"
#include "app/surfaces.h"
#include "browser/connector/connector_snippet.h"
#include "core/page_key.h"
#include "protocol/socket_protocol.h"

namespace nimbrel {

namespace {

int stopSignalPipe[2] = {-1, -1};

void onStopSignal(int) {
  char byte = 1;
  // Only async-signal-safe calls here: the event loop reads the byte and quits.
  [[maybe_unused]] ssize_t written = write(stopSignalPipe[1], &byte, 1);
}

// SIGINT, SIGTERM and SIGHUP (the terminal or session went away) quit the application the way
// the menu's Quit does, removing its socket. The handlers go in first
// thing, so that a signal during start-up is kept in the pipe until the event loop reads it.
void catchStopSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalPipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

void quitOnStopSignals(QObject* owner) {
  if (stopSignalPipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(stopSignalPipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier] {
    char byte;
    [[maybe_unused]] ssize_t got = read(stopSignalPipe[0], &byte, 1);
    notifier->setEnabled(false);
    QCoreApplication::quit();
  });
}

// Servers commonly raise their soft open-file limit to the hard one: every page stream and every
// helper call holds a descriptor.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The Edit menu with Cut, Copy, Paste and Select All, each sent to the focused control. It shows
// where the desktop has a global menu bar (macOS); elsewhere controls have these keys themselves.
QMenuBar* makeEditMenuBar() {
  auto* bar = new QMenuBar(nullptr);
  QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
  struct Item {
    const char* title;
    const char* slot;
    QKeySequence::StandardKey key;
  };
  for (const Item& item : {Item{"Cut", "cut", QKeySequence::Cut}, Item{"Copy", "copy", QKeySequence::Copy},
                           Item{"Paste", "paste", QKeySequence::Paste},
                           Item{"Select All", "selectAll", QKeySequence::SelectAll}}) {
    QAction* action = edit->addAction(QString::fromLatin1(item.title));
    action->setShortcut(item.key);
    const char* slot = item.slot;
    QObject::connect(action, &QAction::triggered, [slot] {
      if (QWidget* focused = QApplication::focusWidget()) QMetaObject::invokeMethod(focused, slot);
    });
  }
  return bar;
}

std::string lockPath() {
  const std::string socket = SocketProtocol::defaultSocketPath();
  return socket.substr(0, socket.rfind('/') + 1) + SingleInstance::kLockFileName;
}

// What `make` writes around the page key of this user's app folder (made now when there is none
// yet), or why the key cannot be had.
Result<std::string> withPageKey(std::string (*make)(std::string_view key)) {
  Result<std::string> key =
      PageKey::loadOrCreate(PageKey::pathBeside(SocketProtocol::defaultSocketPath()));
  if (!key.ok()) return key.error();
  return make(key.value());
}

// The options print and exit before any display is touched (--reset-key may use the bus).
CommandLine::Context commandLineContext() {
  CommandLine::Context context;
  context.version = [] {
    return Bundle::locate(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().toStdString())
        .version();
  };
  context.snippet = [] { return withPageKey(&ConnectorSnippet::text); };
  context.bookmarklet = [] { return withPageKey(&ConnectorSnippet::bookmarklet); };
  context.pairingCode = [] { return withPageKey(&ExtensionSetup::pairingCode); };
  context.resetKey = []() -> Result<std::string> {
    // The session bus (to reach a running app) wants an application object; no display.
    static int argc = 1;
    static char name[] = "nimbrel";
    static char* argv[] = {name, nullptr};
    QCoreApplication core(argc, argv);
    return SingleInstance::resetPageKey(
        lockPath(),
        []() -> Result<std::string> {
          Result<std::string> key =
              PageKey::reset(PageKey::pathBeside(SocketProtocol::defaultSocketPath()));
          if (!key.ok()) return key.error();
          return std::string(
              "the page key was reset; snippets pasted and bookmarks made before no longer "
              "join: copy a new snippet with nimbrel --snippet, and make a new bookmark with "
              "Connect with a Bookmark... in the menu");
        },
        [] { return QDBusConnection::sessionBus(); });
  };
  return context;
}

}  // namespace

int runApplication(int argc, char** argv) {
  const CommandLine::Outcome outcome =
      CommandLine::read(std::vector<std::string>(argv + 1, argv + argc), commandLineContext());
  if (outcome.exitStatus) {
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return *outcome.exitStatus;
  }

  catchStopSignals();
  signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  const bool headless = qEnvironmentVariableIsEmpty("DISPLAY") &&
                        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
                        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Nimbrel"));
  // A tray application: closing the About panel or an alert must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  // A second launch shows the running app and leaves its socket and port alone.
  SingleInstance instance(lockPath(), QDBusConnection::sessionBus(), AppDelegate::log());
  switch (instance.claim()) {
    case SingleInstance::Claim::first:
      break;
    case SingleInstance::Claim::anotherRuns:
      return 0;
    case SingleInstance::Claim::failed:
      return 1;
  }

  Bundle bundle = Bundle::current();
  QIcon appIcon = svgIcon(QString::fromStdString(bundle.resourcesPath() + "/" + kAppIconFile), 64);
  if (!appIcon.isNull()) QApplication::setWindowIcon(appIcon);
  std::unique_ptr<QMenuBar> editMenu(makeEditMenuBar());

  AppDelegate::Options options = AppDelegate::Options::standard();
  options.statusItem = !headless;
  AppDelegate delegate(bundle, Surfaces::live(bundle.resourcesPath() + "/" + kAppIconFile),
                       options);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                   [&delegate] { delegate.applicationWillTerminate(); });
  quitOnStopSignals(&delegate);
  instance.onActivate = [&delegate] { delegate.activate(); };
  instance.onResetKey = [&delegate] { return delegate.resetPageKey(); };

  if (headless) {
    AppDelegate::log().notice("no display: running on the offscreen platform without a status item");
  }
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  app.exec();
  return 0;
}

}  // namespace nimbrel
