#include "app/app_delegate.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/autostart.h"
#include "app/bookmark_page.h"
#include "browser/connector/connector_snippet.h"
#include "core/page_key.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using testing::AlertRecorder;
using testing::failedWith;
using testing::FakeNotificationCenter;
using testing::LogCapture;
using testing::waitFor;

// A server that records its starts and stops in a shared journal.
class RecordingService : public Service {
 public:
  // The journal is borrowed and must outlive the service. Two services given the same vector leave
  // one combined sequence, which is what lets a test compare their order.
  RecordingService(std::string name, std::vector<std::string>* journal, bool fails)
      : name_(std::move(name)), journal_(journal), fails_(fails) {}
  // The entry goes in before the refusal, so a failed start still shows in the journal. A service
  // named "listener" that fails yields the message "listener refused", which the menu line then
  // quotes.
  Status start() override {
    journal_->push_back(name_ + ".start");
    if (fails_) return ProtocolError{ProtocolErrorCode::internalFailure, name_ + " refused"};
    return {};
  }
  void stop() override { journal_->push_back(name_ + ".stop"); }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  bool fails_;
};

class NullSink : public PageSink {
 public:
  bool send(std::string_view, std::string_view) override { return true; }
  void disconnectedByUser() override { ++userDisconnects; }
  std::atomic<int> userDisconnects{0};
};

// Separators are left out but hidden lines are kept, so an index here can differ both from the
// index in menu->actions() and from what the user sees. The two indexes agree for the lines before
// the first separator.
std::vector<std::string> titles(QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* a : menu->actions()) {
    if (!a->isSeparator()) out.push_back(a->text().toStdString());
  }
  return out;
}

// Matches the whole title and returns the first hit. A missing title records a failure without
// ending the test, and gives null. The action belongs to the menu passed in, so look it up again
// after the menu has been rebuilt.
QAction* item(QMenu* menu, const char* title) {
  for (QAction* a : menu->actions()) {
    if (a->text() == QLatin1String(title)) return a;
  }
  ADD_FAILURE() << "no item " << title;
  return nullptr;
}

// A delegate over fakes: no status area, a socket in a temporary home, a free port.
struct DelegateFixture {
  nimbrel::testing::TempDir home;
  AlertRecorder alerts;
  std::vector<std::string> clipboard;
  std::vector<std::string> opened;  // addresses handed to the browser
  std::optional<std::string> openFails;  // why no browser takes them, if none does
  std::shared_ptr<FakeNotificationCenter> center = std::make_shared<FakeNotificationCenter>();
  // Change these before make(): the delegate keeps its own constant copy. A function stored here
  // can still read a test's variable later, as statusAreaAvailable does below.
  AppDelegate::Options options;

  DelegateFixture() {
    options.port = 0;  // any free port
    options.socketPath = home / "Nimbrel/daemon.sock";
    options.statusItem = false;
    options.scheduledUpdateChecks = false;
  }
  Surfaces surfaces() {
    Surfaces s;
    s.presentAlert = alerts.presenter();
    s.copyText = [this](const std::string& text) { clipboard.push_back(text); };
    s.openURL = [this](const std::string& url, OpenDone done) {
      opened.push_back(url);
      // As the desktop answers: later, on the main thread.
      if (done) QTimer::singleShot(0, [done, failure = openFails] { done(failedWith(failure)); });
    };
    s.notifications = center;
    return s;
  }
  std::unique_ptr<AppDelegate> make(Bundle bundle = Bundle{}) {
    return std::make_unique<AppDelegate>(std::move(bundle), surfaces(), options);
  }
};

TEST(AppDelegateTest, ATakenPortIsOneShortLineUntilTheListenerServesOnceItIsFreed) {
  auto squatter = std::make_unique<QTcpServer>();
  ASSERT_TRUE(squatter->listen(QHostAddress::LocalHost, 0));
  DelegateFixture f;
  f.options.port = squatter->serverPort();
  f.options.listenerRetryInterval = std::chrono::milliseconds(50);
  LogCapture logs;
  // A status area of its own, so that the line shows on the icon too.
  f.options.statusItem = true;
  f.options.statusAreaAvailable = [] { return true; };
  auto delegate = f.make();
  delegate->applicationDidFinishLaunching();

  EXPECT_TRUE(delegate->serving());
  const std::string line = "Port " + std::to_string(f.options.port) +
                           " is in use by another program; Nimbrel keeps trying";
  EXPECT_EQ(delegate->startupFailures(), std::vector<std::string>{line});
  EXPECT_EQ(titles(delegate->menu())[1], line) << "the failure follows the version line";
  ASSERT_TRUE(delegate->hasStatusItem());
  EXPECT_EQ(delegate->statusToolTip().toStdString(), "Nimbrel\n" + line)
      << "the icon's tool tip says it without opening the menu";
  EXPECT_FALSE(delegate->menu()->actions()[1]->isEnabled());
  EXPECT_TRUE(item(delegate->menu(), "Copy Snippet")->isEnabled());
  EXPECT_TRUE(item(delegate->menu(), "Copy Setup for Assistant")->isEnabled());
  // The log keeps the whole error.
  auto errors = logs.messages(LogLevel::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("browser listener failed: ProtocolError(code: "
                                    "internalFailure, message: \"cannot listen on 127.0.0.1:" +
                                    std::to_string(f.options.port) + ": "))
      << errors[0];
  EXPECT_TRUE(logs.has(LogLevel::info, "socket at " + f.options.socketPath));

  // The socket answers a helper.
  auto reply = nimbrel::testing::unixExchange(f.options.socketPath, "{\"op\":\"list_pages\"}\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("\"pages\""), std::string::npos) << *reply;

  // Tries while the port is held, quietly: the line stays and the log gets no new error.
  QTest::qWait(200);
  EXPECT_EQ(delegate->startupFailures(), std::vector<std::string>{line});
  EXPECT_EQ(logs.messages(LogLevel::error).size(), 1u);

  // Once the other program lets go, the listener serves and a fresh menu has no line.
  QMenu* held = delegate->menu();
  squatter.reset();
  ASSERT_TRUE(waitFor([&] { return delegate->startupFailures().empty(); }));
  EXPECT_NE(delegate->menu(), held) << "a fresh menu";
  for (const std::string& title : titles(delegate->menu())) EXPECT_NE(title, line);
  EXPECT_EQ(delegate->statusToolTip().toStdString(), "Nimbrel");
  QTcpSocket page;
  page.connectToHost(QHostAddress::LocalHost, f.options.port);
  EXPECT_TRUE(page.waitForConnected(2000)) << "the listener serves on the freed port";
  EXPECT_TRUE(logs.has(LogLevel::info, "browser listener on 127.0.0.1:" +
                                           std::to_string(f.options.port) +
                                           " (the port was freed)"));
  delegate->applicationWillTerminate();
}

TEST(AppDelegateTest, BothServersFailingKeepsServingWithBothLinesInOrder) {
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
  DelegateFixture f;
  f.options.port = squatter.serverPort();
  // The socket's folder cannot be made below a regular file.
  std::ofstream(f.home / "file") << "x";
  f.options.socketPath = f.home / "file/daemon.sock";
  LogCapture logs;
  auto delegate = f.make();
  delegate->applicationDidFinishLaunching();

  EXPECT_TRUE(delegate->serving());
  ASSERT_EQ(delegate->startupFailures().size(), 2u);
  // The page key cannot be kept beside the socket either, so that is the listener's failure.
  EXPECT_TRUE(delegate->startupFailures()[0].starts_with(
      "Browser listener: cannot keep the page key: "))
      << delegate->startupFailures()[0];
  const std::string socketLine = delegate->startupFailures()[1];
  EXPECT_TRUE(socketLine.starts_with("Helper socket: ") &&
              socketLine.find("() failed: ") != std::string::npos)
      << socketLine;
  auto t = titles(delegate->menu());
  EXPECT_EQ(t[1], delegate->startupFailures()[0]);
  EXPECT_EQ(t[2], delegate->startupFailures()[1]);
  auto errors = logs.messages(LogLevel::error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("browser listener failed: ProtocolError("));
  EXPECT_EQ(errors[1], "socket failed: " + socketLine.substr(strlen("Helper socket: ")));
  delegate->applicationWillTerminate();
}

TEST(AppDelegateTest, QuitStopsTheSocketServerFirstAndRebuildsTheMenu) {
  DelegateFixture f;
  std::vector<std::string> journal;
  f.options.makeListener = [&](std::shared_ptr<PageHub>) {
    return std::make_unique<RecordingService>("listener", &journal, true);
  };
  f.options.makeSocketServer = [&](std::shared_ptr<PageHub>) {
    return std::make_unique<RecordingService>("socket", &journal, false);
  };
  auto delegate = f.make();
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(delegate->startupFailures(),
            std::vector<std::string>{"Browser listener: listener refused"})
      << "other failures are the error's own message, without its code";

  QMenu* before = delegate->menu();
  delegate->applicationWillTerminate();
  EXPECT_EQ(journal, (std::vector<std::string>{"listener.start", "socket.start", "socket.stop",
                                               "listener.stop"}));
  EXPECT_FALSE(delegate->serving());
  EXPECT_TRUE(delegate->startupFailures().empty());
  ASSERT_NE(delegate->menu(), before) << "a fresh menu";
  // Fourteen: no update feed outside a bundle, so no "Check for Updates...".
  EXPECT_EQ(delegate->menu()->actions().size(), 14) << "the failure line is gone";
  EXPECT_FALSE(item(delegate->menu(), "Copy Snippet")->isEnabled());
  EXPECT_FALSE(item(delegate->menu(), "Set Up the Browser Extension...")->isEnabled());
  EXPECT_FALSE(item(delegate->menu(), "Copy Setup for Assistant")->isEnabled());
  EXPECT_TRUE(item(delegate->menu(), "About")->isEnabled());
  EXPECT_TRUE(item(delegate->menu(), "Quit")->isEnabled());
}

TEST(AppDelegateTest, RealServersReleaseTheSocketAtQuit) {
  DelegateFixture f;
  auto delegate = f.make();
  delegate->applicationDidFinishLaunching();
  // The streamed element is read only when the assertion fails, that is, when the list has at
  // least one entry.
  ASSERT_TRUE(delegate->startupFailures().empty())
      << delegate->startupFailures()[0];
  // Shows that the socket was really in use before the quit; otherwise its absence afterwards
  // would prove nothing.
  ASSERT_TRUE(nimbrel::testing::unixExchange(f.options.socketPath, "{\"op\":\"list_pages\"}\n"));
  delegate->applicationWillTerminate();
  EXPECT_EQ(access(f.options.socketPath.c_str(), F_OK), -1) << "socket file removed";
}

TEST(AppDelegateTest, NotificationsLineFollowsTheServiceWhenTheMenuOpens) {
  DelegateFixture f;
  f.center->answers = false;  // no notification service
  auto delegate = f.make();
  delegate->applicationDidFinishLaunching();
  // The launch-time question refreshes the line once its answer is in.
  ASSERT_TRUE(waitFor([&] { return delegate->menu()->actions()[1]->isVisible(); }));
  EXPECT_EQ(delegate->menu()->actions()[1]->text(), "Notifications are off in System Settings");

  // No service runs at all: the line says so rather than pointing at settings.
  f.center->running = false;
  Q_EMIT delegate->menu()->aboutToShow();
  EXPECT_TRUE(waitFor([&] {
    return delegate->menu()->actions()[1]->text() == "No notification service is running";
  }));
  EXPECT_TRUE(delegate->menu()->actions()[1]->isVisible());

  f.center->answers = true;
  Q_EMIT delegate->menu()->aboutToShow();
  EXPECT_TRUE(waitFor([&] { return !delegate->menu()->actions()[1]->isVisible(); }));
  delegate->applicationWillTerminate();
}

// A page that goes away is told; a tab sent to the background only when the user's setting asks
// for it (the menu shows it either way).
TEST(AppDelegateTest, PageEventsBecomeNotificationsWhileAPanelIsOpen) {
  for (const auto& c : testing::kBackgroundTabCases) {
    DelegateFixture f;
    f.options.backgroundTabNotifications = c.backgroundTabs;
    auto delegate = f.make();
    delegate->applicationDidFinishLaunching();
    delegate->showAbout();
    std::thread listenerThread([&] {
      auto hub = delegate->hub();
      hub->connect("p1", "https://a.example/", "A", "UA", false,
                   std::make_shared<NullSink>());
      hub->setHidden("p1", true);
      // Another page: one page gets at most one notification in ten seconds.
      int64_t d = hub->connect("p2", "https://b.example/", "B", "UA", false,
                               std::make_shared<NullSink>());
      hub->disconnect("p2", d);
    });
    listenerThread.join();
    std::vector<std::string> titles;
    for (const auto& posted : f.center->posted()) titles.push_back(posted.title);
    EXPECT_EQ(titles, c.titles) << c.backgroundTabs;
    delegate->applicationWillTerminate();
  }
}

// The page section of the menu: the titles of its submenus, or its one line.
std::vector<std::string> pagesShown(QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* a : menu->actions()) {
    if (a->menu() || a->text() == "No pages connected") out.push_back(a->text().toStdString());
  }
  return out;
}

// Pages that join and leave on the listener's thread show in the menu on the main thread; its
// Disconnect and Disconnect All let go of them in the hub, which tells each page.
TEST(AppDelegateTest, TheMenuListsConnectedPagesAndDisconnectsThem) {
  DelegateFixture f;
  auto delegate = f.make();
  delegate->applicationDidFinishLaunching();
  const std::shared_ptr<PageHub> hub = delegate->hub();
  std::vector<std::shared_ptr<NullSink>> sinks;
  for (int i = 0; i < 3; ++i) sinks.push_back(std::make_shared<NullSink>());
  std::thread listenerThread([&] {
    hub->connect("p1", "https://one.example/", "One", "UA", false, sinks[0]);
    hub->connect("p2", "https://two.example/", "Two", "UA", false, sinks[1]);
    hub->connect("p3", "https://three.example/", "Three", "UA", false, sinks[2]);
  });
  listenerThread.join();
  const auto shown = [&] { return pagesShown(delegate->menu()); };
  ASSERT_TRUE(waitFor([&] { return shown().size() == 3; }));
  EXPECT_EQ(shown(), (std::vector<std::string>{"One", "Two", "Three"}));

  QAction* two = nullptr;
  for (QAction* a : delegate->menu()->actions()) {
    if (a->menu() && a->text() == "Two") two = a;
  }
  ASSERT_NE(two, nullptr);
  item(two->menu(), "Disconnect")->trigger();
  EXPECT_EQ(hub->list().size(), 2u);
  EXPECT_FALSE(hub->page("p2"));
  EXPECT_EQ(sinks[1]->userDisconnects.load(), 1);
  EXPECT_TRUE(waitFor([&] { return shown() == std::vector<std::string>{"One", "Three"}; }));

  item(delegate->menu(), "Disconnect All")->trigger();
  EXPECT_TRUE(hub->list().empty());
  for (const auto& sink : sinks) EXPECT_EQ(sink->userDisconnects.load(), 1);
  EXPECT_TRUE(waitFor([&] { return shown() == std::vector<std::string>{"No pages connected"}; }));
  delegate->applicationWillTerminate();
}

TEST(AppDelegateTest, MenuActionsCopyAndShowWhatTheyName) {
  DelegateFixture f;
  LogCapture logs;
  Bundle bundle = Bundle::locate(f.home / "bin/nimbrel");  // no helper anywhere, no information
  auto delegate = f.make(bundle);
  delegate->applicationDidFinishLaunching();

  item(delegate->menu(), "Copy Snippet")->trigger();
  item(delegate->menu(), "Copy Setup for Assistant")->trigger();
  ASSERT_EQ(f.clipboard.size(), 2u);
  Result<std::string> key = PageKey::loadOrCreate(f.home / "Nimbrel/page-key");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(f.clipboard[0], ConnectorSnippet::text(key.value()));
  EXPECT_NE(f.clipboard[1].find("Command: " + f.home.path() + "/bin/nimbrel-mcp\n"),
            std::string::npos);
  EXPECT_TRUE(logs.has(LogLevel::info, "snippet copied"));
  EXPECT_TRUE(logs.has(LogLevel::info, "setup for the assistant copied, helper at " +
                                           f.home.path() + "/bin/nimbrel-mcp"));

  // "About" twice leaves one panel, showing the version; "Done" closes it.
  item(delegate->menu(), "About")->trigger();
  QPointer<AboutPanel> first = delegate->aboutPanel();
  item(delegate->menu(), "About")->trigger();
  ASSERT_NE(delegate->aboutPanel(), nullptr);
  EXPECT_NE(delegate->aboutPanel(), first.data());
  EXPECT_TRUE(waitFor([&] { return first.isNull(); })) << "the first panel is gone";
  int visiblePanels = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    visiblePanels += dynamic_cast<AboutPanel*>(w) != nullptr && w->isVisible();
  }
  EXPECT_EQ(visiblePanels, 1);
  EXPECT_EQ(delegate->aboutPanel()->versionLabel()->text(), "Version ?");
  delegate->aboutPanel()->doneButton()->click();
  EXPECT_EQ(delegate->aboutPanel(), nullptr);
  delegate->applicationWillTerminate();
}

// The package has no update feed (its updates come with the package manager): the menu offers
// no check that could only say there is none. A build with a feed offers it.
TEST(AppDelegateTest, CheckForUpdatesIsOfferedOnlyWithAFeed) {
  const struct {
    const char* name;
    const char* info;  // share/nimbrel/info.json; none without
    bool offered;
  } cases[] = {
      {"no bundle", nullptr, false},
      {"the package's bundle, without a feed",
       R"({"identifier":"dev.nimbrel.Nimbrel","shortVersion":"1.0.0","updateFeed":""})", false},
      {"a bundle with a feed",
       R"({"identifier":"dev.nimbrel.Nimbrel","shortVersion":"1.0.0",)"
       R"("updateFeed":"https://updates.example/nimbrel.json"})",
       true},
  };
  for (const auto& c : cases) {
    DelegateFixture f;
    if (c.info) {
      std::filesystem::create_directories(f.home / "share/nimbrel");
      std::ofstream(f.home / "share/nimbrel/info.json") << c.info;
    }
    auto delegate = f.make(Bundle::locate(f.home / "bin/nimbrel"));
    delegate->applicationDidFinishLaunching();
    const std::vector<std::string> shown = titles(delegate->menu());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Check for Updates..."), c.offered ? 1 : 0)
        << c.name;
    delegate->applicationWillTerminate();
  }
}

// Each copy item says what it copied and what to do next: in a notification, or, where none can
// be shown, in the item's own tool tip.
TEST(AppDelegateTest, CopyItemsSayThatTheyCopiedAndWhatComesNext) {
  struct Said {
    const char* item;
    const char* title;
    const char* body;
  };
  const Said said[] = {
      {"Copy Snippet", "Snippet copied",
       "Paste it into the developer console of the page (Chromium and Firefox ask you to type "
       "\"allow pasting\" the first time)."},
      {"Copy Setup for Assistant", "Setup for your assistant copied",
       "Paste it into a chat with your AI assistant: it asks the assistant to add Nimbrel's "
       "helper to its MCP settings."},
      {"Set Up the Browser Extension...", "Pairing code copied",
       "Open the Nimbrel extension's pairing page (click its toolbar button) and paste the code "
       "there. The steps to install the extension are in the page that opened."},
  };
  for (bool notificationsWork : {true, false}) {
    DelegateFixture f;
    if (!notificationsWork) f.center->failWith = "no notification service";
    auto delegate = f.make();
    delegate->applicationDidFinishLaunching();
    for (const Said& s : said) {
      QAction* copy = item(delegate->menu(), s.item);
      const QString toolTipBefore = copy->toolTip();
      copy->trigger();
      const auto posted = f.center->posted();
      ASSERT_FALSE(posted.empty()) << s.item;
      EXPECT_EQ(posted.back().title, s.title);
      EXPECT_EQ(posted.back().body, s.body);
      if (notificationsWork) {
        QTest::qWait(50);
        EXPECT_EQ(copy->toolTip(), toolTipBefore) << "the notification says it: " << s.item;
      } else {
        const QString expected = QString::fromLatin1(s.title) + ". " + QString::fromLatin1(s.body);
        EXPECT_TRUE(waitFor([&] { return copy->toolTip() == expected; }))
            << copy->toolTip().toStdString();
      }
    }
    EXPECT_EQ(f.clipboard.size(), 3u);
    delegate->applicationWillTerminate();
  }
}

// "Connect with a Bookmark..." writes the page for the current key into the app folder and hands
// its file address to the browser; the bookmark is named with the day its key was made, so the
// one dragged after a key reset reads apart from the old one.
TEST(AppDelegateTest, TheBookmarkItemWritesThePageAndOpensIt) {
  DelegateFixture f;
  LogCapture logs;
  auto delegate = f.make();
  delegate->applicationDidFinishLaunching();
  const std::string page = f.home / "Nimbrel/bookmark.html";
  const std::string keyFile = f.home / "Nimbrel/page-key";
  // The key was made 40 days ago, a day whose name is not today's.
  const std::time_t made = std::time(nullptr) - 40 * 24 * 3600;
  const timeval times[2] = {{made, 0}, {made, 0}};
  ASSERT_EQ(utimes(keyFile.c_str(), times), 0);

  item(delegate->menu(), "Connect with a Bookmark...")->trigger();
  EXPECT_EQ(f.opened, std::vector<std::string>{"file://" + page});
  struct stat info {};
  ASSERT_EQ(stat(page.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string first = testing::fileText(page);
  EXPECT_EQ(first, BookmarkPage::html(PageKey::loadOrCreate(keyFile).value(), made));
  const std::string older = BookmarkPage::name(made);
  EXPECT_NE(first.find(">" + older + "</a>"), std::string::npos);
  EXPECT_TRUE(logs.has(LogLevel::info, "bookmark page written: " + page));

  // A new key, made today: the next bookmark carries it and today's name.
  ASSERT_TRUE(delegate->resetPageKey().ok());
  item(delegate->menu(), "Connect with a Bookmark...")->trigger();
  EXPECT_EQ(f.opened.size(), 2u);
  const std::string today = BookmarkPage::name(std::time(nullptr));
  EXPECT_NE(today, older);
  EXPECT_EQ(testing::fileText(page), BookmarkPage::html(PageKey::loadOrCreate(keyFile).value(),
                                           BookmarkPage::keyMadeAt(keyFile)));
  EXPECT_NE(testing::fileText(page).find(">" + today + "</a>"), std::string::npos);
  EXPECT_NE(testing::fileText(page), first);
  QTest::qWait(50);  // the browser's answer
  EXPECT_TRUE(f.alerts.shown.empty());
  EXPECT_TRUE(f.center->posted().empty());

  // A folder others may write to takes no page: the alert says why and nothing opens.
  ASSERT_EQ(chmod((f.home / "Nimbrel").c_str(), 0777), 0);
  item(delegate->menu(), "Connect with a Bookmark...")->trigger();
  chmod((f.home / "Nimbrel").c_str(), 0700);
  EXPECT_EQ(f.opened.size(), 2u);
  ASSERT_EQ(f.alerts.shown.size(), 1u);
  EXPECT_EQ(f.alerts.shown[0].title, "The bookmark page was not written");
  EXPECT_TRUE(f.alerts.shown[0].detail.starts_with("cannot write the bookmark page " + page))
      << f.alerts.shown[0].detail;
  delegate->applicationWillTerminate();
}

// "Set Up the Browser Extension..." copies the pairing code for the current key and opens the
// setup page, which names the extension's files found beside the app and holds no key: the key
// reaches the extension by the clipboard only.
TEST(AppDelegateTest, TheExtensionItemCopiesThePairingCodeAndOpensAPageWithoutTheKey) {
  DelegateFixture f;
  LogCapture logs;
  const std::string extension = f.home / "share/nimbrel/extension";
  std::filesystem::create_directories(extension + "/chromium");
  std::ofstream(extension + "/chromium/manifest.json") << "{}";
  auto delegate = f.make(Bundle::locate(f.home / "bin/nimbrel"));
  delegate->applicationDidFinishLaunching();
  const std::string keyFile = f.home / "Nimbrel/page-key";
  const std::string page = f.home / "Nimbrel/extension.html";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first key" : "after a reset");
    if (round == 1) {
      ASSERT_TRUE(delegate->resetPageKey().ok());
    }
    const std::string key = PageKey::loadOrCreate(keyFile).value();
    f.clipboard.clear();
    f.opened.clear();
    item(delegate->menu(), "Set Up the Browser Extension...")->trigger();
    EXPECT_EQ(f.clipboard, std::vector<std::string>{"nimbrel-pair:" + key});
    EXPECT_EQ(f.opened, std::vector<std::string>{"file://" + page});
    struct stat info {};
    ASSERT_EQ(stat(page.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string written = testing::fileText(page);
    EXPECT_NE(written.find("<code>" + extension + "/chromium</code>"), std::string::npos);
    EXPECT_NE(written.find("<code>" + extension + "/nimbrel.xpi</code>"), std::string::npos);
    EXPECT_EQ(written.find(key), std::string::npos) << "the page holds no key";
    EXPECT_EQ(written.find("nimbrel-pair:"), std::string::npos);
  }
  EXPECT_TRUE(logs.has(LogLevel::info, "pairing code copied"));
  EXPECT_TRUE(logs.has(LogLevel::info, "extension setup page written: " + page));
  for (const std::string& line : logs.messages(LogLevel::info)) {
    EXPECT_EQ(line.find(PageKey::loadOrCreate(keyFile).value()), std::string::npos) << line;
  }

  // A folder others may write to takes no page: the alert says why and nothing opens; the code
  // was copied all the same.
  ASSERT_EQ(chmod((f.home / "Nimbrel").c_str(), 0777), 0);
  item(delegate->menu(), "Set Up the Browser Extension...")->trigger();
  chmod((f.home / "Nimbrel").c_str(), 0700);
  EXPECT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.clipboard.size(), 2u);
  ASSERT_EQ(f.alerts.shown.size(), 1u);
  EXPECT_EQ(f.alerts.shown[0].title, "The extension setup page was not written");
  EXPECT_TRUE(f.alerts.shown[0].detail.starts_with("cannot write the extension setup page " + page))
      << f.alerts.shown[0].detail;
  delegate->applicationWillTerminate();
}

// When no browser opens a page the app wrote (xdg-open exits with 4), the person gets its address
// to open by hand: in a notification, or in an alert where none can be shown; the log has it too.
TEST(AppDelegateTest, APageNoBrowserOpensIsOfferedByItsAddress) {
  const struct {
    const char* item;
    const char* file;
    const char* name;   // in the log
    const char* title;  // of the notification
  } pages[] = {
      {"Connect with a Bookmark...", "bookmark.html", "bookmark page",
       "Open the bookmark page in your browser"},
      {"Set Up the Browser Extension...", "extension.html", "extension setup page",
       "Open the extension setup page in your browser"},
  };
  for (const auto& p : pages) {
    for (bool notificationsWork : {true, false}) {
      SCOPED_TRACE(std::string(p.item) + (notificationsWork ? ", notifications" : ""));
      DelegateFixture f;
      f.openFails = "xdg-open exited with status 4";
      if (!notificationsWork) f.center->failWith = "no notification service";
      LogCapture logs;
      auto delegate = f.make();
      delegate->applicationDidFinishLaunching();
      // What the item said before it opened the page (the extension's copied code).
      const size_t before = f.center->posted().size();
      item(delegate->menu(), p.item)->trigger();
      const std::string address = "file://" + (f.home / ("Nimbrel/" + std::string(p.file)));
      ASSERT_EQ(f.opened, std::vector<std::string>{address});

      const std::string logged = std::string(p.name) +
                                 " not opened (xdg-open exited with status 4); open " + address +
                                 " in a browser";
      ASSERT_TRUE(waitFor([&] { return logs.has(LogLevel::error, logged); }));
      auto posted = f.center->posted();
      ASSERT_EQ(posted.size(), before + 1 + (p.file == std::string("extension.html")));
      const auto& notOpened = posted.back();
      EXPECT_EQ(notOpened.title, p.title);
      EXPECT_TRUE(notOpened.body.ends_with(" " + address)) << notOpened.body;
      if (notificationsWork) {
        QTest::qWait(50);
        EXPECT_TRUE(f.alerts.shown.empty());
      } else {
        ASSERT_TRUE(waitFor([&] { return !f.alerts.shown.empty(); }));
        ASSERT_EQ(f.alerts.shown.size(), 1u);
        EXPECT_EQ(f.alerts.shown[0].title, notOpened.title);
        EXPECT_EQ(f.alerts.shown[0].detail, notOpened.body);
      }
      delegate->applicationWillTerminate();
    }
  }
}

// Reset Page Key... asks first; once confirmed, the old key admits nothing, every page is
// dropped and the copy item hands out the new key.
TEST(AppDelegateTest, ResetPageKeyAsksThenDropsEveryPageAndCopiesTheNewKey) {
  DelegateFixture f;
  LogCapture logs;
  auto delegate = f.make();
  delegate->applicationDidFinishLaunching();
  const std::string keyFile = f.home / "Nimbrel/page-key";
  const std::string old = PageKey::loadOrCreate(keyFile).value();
  ASSERT_NE(delegate->hub()->connect("p", "https://a.test/", "T", "UA", false,
                                     std::make_shared<NullSink>()),
            0);
  // The question names the bookmark beside the snippet, and Return answers Cancel.
  const AlertRequest question{
      "Reset the page key?",
      "Every connected page is disconnected, and every snippet pasted and every Nimbrel bookmark "
      "dragged so far stop working. To connect a page again, copy a new snippet with Copy "
      "Snippet, or drag the new bookmark from Connect with a Bookmark... to the bookmarks bar "
      "and delete the old one.",
      true,
      {"Reset Page Key", "Cancel"},
      /*defaultButton=*/1};

  f.alerts.answer = 1;  // Cancel
  item(delegate->menu(), "Reset Page Key...")->trigger();
  ASSERT_EQ(f.alerts.shown.size(), 1u);
  EXPECT_EQ(f.alerts.shown[0], question);
  EXPECT_EQ(PageKey::loadOrCreate(keyFile).value(), old);
  EXPECT_EQ(delegate->hub()->list().size(), 1u);

  f.alerts.answer = 0;
  item(delegate->menu(), "Reset Page Key...")->trigger();
  ASSERT_EQ(f.alerts.shown.size(), 2u) << "no failure to show";
  const std::string fresh = PageKey::loadOrCreate(keyFile).value();
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(delegate->hub()->list().empty());
  EXPECT_TRUE(logs.has(LogLevel::notice, "page key reset; pages disconnected: 1"));
  item(delegate->menu(), "Copy Snippet")->trigger();
  ASSERT_EQ(f.clipboard.size(), 1u);
  EXPECT_EQ(f.clipboard[0], ConnectorSnippet::text(fresh));

  // A key file that cannot be replaced: the user hears why, and the key in use stays.
  ASSERT_EQ(std::remove(keyFile.c_str()), 0);
  ASSERT_EQ(::mkdir(keyFile.c_str(), 0700), 0);
  item(delegate->menu(), "Reset Page Key...")->trigger();
  ASSERT_EQ(f.alerts.shown.size(), 4u);
  EXPECT_EQ(f.alerts.shown[3],
            (AlertRequest{"The page key was not reset",
                          "the page key " + keyFile + " is not a file of this user; remove it",
                          true,
                          {"OK"}}));
  item(delegate->menu(), "Copy Snippet")->trigger();
  ASSERT_EQ(f.clipboard.size(), 2u);
  EXPECT_EQ(f.clipboard[1], ConnectorSnippet::text(fresh));
  delegate->applicationWillTerminate();
}

// The controls of the actions window in order: "[text]" for a line, "(x) title" for a check
// box, the title for a button; "!" marks a disabled one.
std::vector<std::string> controls(ActionsWindow* window) {
  std::vector<std::string> out;
  // The search goes through nested children too, and the order is that of the object tree, not of
  // positions on the screen.
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // Visibility is judged relative to the window, so controls count even when the window itself
    // is not shown, while a hidden line is left out.
    if (!w->isVisibleTo(window)) continue;
    std::string text;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      text = "[" + label->text().toStdString() + "]";
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
      text = std::string(box->isChecked() ? "(x) " : "( ) ") + box->text().toStdString();
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      text = button->text().toStdString();
    } else {
      continue;
    }
    out.push_back(w->isEnabled() ? text : "!" + text);
  }
  return out;
}

template <typename T>
T* control(ActionsWindow* window, const char* title) {
  for (T* w : window->findChildren<T*>()) {
    // A hidden control with the same title is passed over, so what a test clicks is something the
    // user could click.
    if (w->text() == QLatin1String(title) && w->isVisibleTo(window)) return w;
  }
  ADD_FAILURE() << "no control " << title;
  return nullptr;
}

// Without a status area the app's face is a window with the menu's actions, in its order and
// with its titles; an area that appears later gets the item.
TEST(AppDelegateTest, WithoutAStatusAreaAWindowOffersTheMenu) {
  DelegateFixture f;
  bool areaExists = false;
  f.options.statusItem = true;
  f.options.statusAreaAvailable = [&] { return areaExists; };
  f.options.autostartPath = f.home / "autostart/dev.nimbrel.Nimbrel.desktop";
  LogCapture logs;
  auto delegate = f.make(Bundle::locate(f.home / "bin/nimbrel"));
  delegate->applicationDidFinishLaunching();

  EXPECT_FALSE(delegate->hasStatusItem());
  ActionsWindow* window = delegate->actionsWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Nimbrel");
  EXPECT_TRUE(waitFor([&] { return controls(window).size() == 10; }));
  EXPECT_EQ(controls(window),
            (std::vector<std::string>{"[Nimbrel ?]", "Copy Snippet",
                                      "Connect with a Bookmark...",
                                      "Set Up the Browser Extension...",
                                      "Copy Setup for Assistant", "[No pages connected]",
                                      "Reset Page Key...", "About", "( ) Start at Login",
                                      "Quit"}));

  control<QPushButton>(window, "Copy Snippet")->click();
  ASSERT_EQ(f.clipboard.size(), 1u);
  EXPECT_NE(f.clipboard[0].find("s.dataset.nimbrelKey=\""), std::string::npos) << f.clipboard[0];
  control<QCheckBox>(window, "Start at Login")->click();
  EXPECT_TRUE(waitFor([&] {
    auto now = controls(window);
    return now.size() == 10 && now[8] == "(x) Start at Login";
  }))
      << "the check box follows the entry on disk";

  // Quit from the window ends the event loop, and the app stops serving on the way out.
  QMetaObject::Connection stop = QObject::connect(
      qApp, &QCoreApplication::aboutToQuit, [&] { delegate->applicationWillTerminate(); });
  QTimer::singleShot(0, [&] { control<QPushButton>(window, "Quit")->click(); });
  QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });  // a bound, should Quit fail
  EXPECT_EQ(QApplication::exec(), 0);
  QObject::disconnect(stop);
  EXPECT_FALSE(delegate->serving());
  EXPECT_TRUE(waitFor([&] {
    auto now = controls(window);
    return now.size() > 2 && now[1] == "!Copy Snippet";
  })) << "the window follows the rebuilt menu";

  // A status area that shows up later gets the item.
  areaExists = true;
  delegate->createStatusItem();
  EXPECT_TRUE(delegate->hasStatusItem());
  std::remove(f.options.autostartPath.c_str());
}

TEST(AppDelegateTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  DelegateFixture f;
  f.options.autostartPath = f.home / "config/autostart/dev.nimbrel.Nimbrel.desktop";
  auto delegate = f.make(Bundle::locate("/opt/Nim brel/bin/nimbrel"));
  delegate->applicationDidFinishLaunching();
  QAction* startAtLogin = item(delegate->menu(), "Start at Login");
  ASSERT_TRUE(startAtLogin->isCheckable());
  EXPECT_FALSE(startAtLogin->isChecked());

  startAtLogin->trigger();
  const std::string entry = testing::fileText(f.options.autostartPath);
  EXPECT_NE(entry.find("\nExec=\"/opt/Nim brel/bin/nimbrel\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nTryExec=/opt/Nim brel/bin/nimbrel\n"), std::string::npos) << entry;
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  EXPECT_TRUE(startAtLogin->isChecked());

  startAtLogin->trigger();
  EXPECT_FALSE(Autostart::enabled(f.options.autostartPath));
  EXPECT_FALSE(startAtLogin->isChecked());

  // The check mark reads the file each time the menu opens, whoever wrote it.
  std::ofstream(f.options.autostartPath) << Autostart::entry("/usr/bin/nimbrel");
  delegate->menuWillOpen();
  EXPECT_TRUE(startAtLogin->isChecked());
  delegate->applicationWillTerminate();
  EXPECT_TRUE(item(delegate->menu(), "Start at Login")->isChecked()) << "and each rebuild";
}

TEST(AutostartTest, ExecArgumentsAreQuotedAsDesktopEntriesNeed) {
  // Each pair is a path and its written form. Quoting puts a backslash before a quote, dollar
  // sign, backtick or backslash, and the file format then doubles every backslash: one backslash
  // in the path becomes two, then four. A percent sign is doubled because a single one starts a
  // field code. A path with no special characters is written as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/nimbrel", "/usr/bin/nimbrel"},
      {"/opt/my apps/nimbrel", "\"/opt/my apps/nimbrel\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%", "\"/100%%\""},
  };
  for (const auto& [argument, written] : cases) {
    EXPECT_EQ(Autostart::execArgument(argument), written) << argument;
  }
}

}  // namespace
}  // namespace nimbrel
