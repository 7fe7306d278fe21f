// The real app on a private session bus with a StatusNotifierItem watcher of the test's own: on
// Qt's offscreen platform (the app's side of a status area that appears after launch) and on an
// X server (Xvfb), where Qt registers a real item and serves its menu over com.canonical.dbusmenu.
#include <signal.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "support/page_client.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::ChildProcess;
using nimbrel::testing::PrivateBus;
using nimbrel::testing::TempDir;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// A StatusNotifierWatcher that says a host is there and records every registration: the bus
// name of the caller and the service or path it named.
class Watcher : public QDBusVirtualObject {
 public:
  struct Registration {
    QString sender;
    QString item;
  };
  std::vector<Registration> registrations;

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "</interface>");
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
    const QString member = message.member();
    if (member == QLatin1String("Introspect")) {
      // Qt's client side reads the interface before it asks for a property.
      bus.send(message.createReply(QStringLiteral("<node>") + introspect(message.path()) +
                                   QStringLiteral("</node>")));
    } else if (member == QLatin1String("Get") && message.arguments().size() == 2) {
      bus.send(message.createReply(QVariant::fromValue(QDBusVariant(property(
          message.arguments().at(1).toString())))));
    } else if (member == QLatin1String("GetAll")) {
      QVariantMap all;
      for (const char* name :
           {"IsStatusNotifierHostRegistered", "RegisteredStatusNotifierItems", "ProtocolVersion"}) {
        all.insert(QLatin1String(name), property(QLatin1String(name)));
      }
      bus.send(message.createReply(QVariant::fromValue(all)));
    } else if (member == QLatin1String("RegisterStatusNotifierItem") &&
               !message.arguments().isEmpty()) {
      registrations.push_back({message.service(), message.arguments().at(0).toString()});
      bus.send(message.createReply());
    } else {
      bus.send(message.createReply());
    }
    return true;
  }

 private:
  QVariant property(const QString& name) const {
    if (name == QLatin1String("IsStatusNotifierHostRegistered")) return true;
    if (name == QLatin1String("ProtocolVersion")) return 0;
    QStringList items;
    for (const Registration& r : registrations) items << r.item;
    return items;
  }
};

// The test's side of the bus: a connection that can take the watcher's name when the test says.
class Panel {
 public:
  explicit Panel(const std::string& address)
      : bus_(QDBusConnection::connectToBus(QString::fromStdString(address),
                                           QLatin1String(kConnectionName))) {}
  ~Panel() { QDBusConnection::disconnectFromBus(QLatin1String(kConnectionName)); }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // The panel arrives: its watcher takes the well-known name.
  bool showUp() {
    return bus_.registerVirtualObject(QLatin1String(kWatcherPath), &watcher_) &&
           bus_.registerService(QLatin1String(kWatcherName));
  }
  QDBusConnection& bus() { return bus_; }
  const Watcher& watcher() const { return watcher_; }

 private:
  static constexpr const char* kConnectionName = "test-panel";
  QDBusConnection bus_;
  Watcher watcher_;
};

TEST(StatusAreaTest, AWatcherThatAppearsAfterLaunchGetsTheItem) {
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not installed";

  TempDir home;
  // Not headless (an explicit platform), so the app wants a status item; offscreen draws nothing.
  ChildProcess app({nimbrel::testing::appPath()},
                   {{"HOME", home.path()},
                    {"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const std::string socket = nimbrel::testing::socketPathIn(home);
  ASSERT_TRUE(nimbrel::testing::waitUntil([&] {
    return nimbrel::testing::unixExchange(socket, "{\"op\":\"list_pages\"}\n").has_value();
  }));

  Panel panel(bus.address());
  ASSERT_TRUE(panel.showUp());
  // A call after the name change reaches the app after the bus's announcement of it.
  QDBusMessage activate = QDBusMessage::createMethodCall(
      QStringLiteral("dev.nimbrel.Nimbrel"), QStringLiteral("/dev/nimbrel/Nimbrel"),
      QStringLiteral("org.freedesktop.Application"), QStringLiteral("Activate"));
  activate << QVariantMap();
  EXPECT_EQ(panel.bus().call(activate, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  // Let the app's event loop turn past the queued announcement before it is asked to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  const std::string log = app.readAllStderr();
  EXPECT_NE(log.find("no status item: the desktop has no status area yet"), std::string::npos)
      << log;
  EXPECT_NE(log.find("status area appeared: status item created"), std::string::npos) << log;
  EXPECT_NE(log.find("asked to show itself"), std::string::npos) << log;
}

// One entry of a com.canonical.dbusmenu layout: (id, properties, children).
struct MenuNode {
  int id = 0;
  QVariantMap properties;
  std::vector<MenuNode> children;
};

MenuNode readMenuNode(const QDBusArgument& argument) {
  MenuNode node;
  argument.beginStructure();
  argument >> node.id >> node.properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    node.children.push_back(readMenuNode(child.variant().value<QDBusArgument>()));
  }
  argument.endArray();
  argument.endStructure();
  return node;
}

// The app on Qt's xcb platform against an X server of the test's own, and the bus and panel the
// item registers with. Skips when no X server can be started here.
class XcbStatusAreaTest : public ::testing::Test {
 protected:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  static constexpr const char* kXclip = "/usr/bin/xclip";

  void SetUp() override {
    if (!bus_.started()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    if (access(kXclip, X_OK) != 0) GTEST_SKIP() << "xclip is not installed (package xclip)";
    // Xvfb picks a free display and writes its number on the descriptor it is given.
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        kXvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    std::optional<std::string> number = xvfb_->readLine();
    if (!number) GTEST_SKIP() << "Xvfb could not start: " << xvfb_->readAllStderr(1s);
    display_ = ":" + QString::fromStdString(*number).trimmed().toStdString();
    panel_ = std::make_unique<Panel>(bus_.address());
  }

  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      // The event loop turns meanwhile, so that the watcher still answers the app on its way out.
      std::optional<int> status;
      nimbrel::testing::waitFor([&] { return (status = app_->wait(0ms)).has_value(); });
      EXPECT_EQ(status, 0);
    }
    app_.reset();
    panel_.reset();
    if (xvfb_) {
      xvfb_->signal(SIGTERM);
      xvfb_->wait();
    }
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", home_.path()},
            {"DISPLAY", display_},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"QT_QPA_PLATFORM", "xcb"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
  }

  // Starts the app and waits (turning this side's event loop, so that the watcher answers the
  // app's questions) until it serves its socket.
  void launch() {
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{nimbrel::testing::appPath()},
                                          environment(), /*inheritStderr=*/true);
    const std::string socket = nimbrel::testing::socketPathIn(home_);
    ASSERT_TRUE(nimbrel::testing::waitFor([&] {
      return nimbrel::testing::unixExchange(socket, "{\"op\":\"list_pages\"}\n").has_value();
    }));
  }

  // The app's registration with the watcher, once it came.
  std::optional<Watcher::Registration> registration() {
    nimbrel::testing::waitFor([&] { return !panel_->watcher().registrations.empty(); });
    if (panel_->watcher().registrations.empty()) return std::nullopt;
    return panel_->watcher().registrations.front();
  }

  // The item's menu as the panel reads it: the item names its menu's object path.
  MenuNode menuOf(const Watcher::Registration& item) {
    // The item names either its bus name (the object then sits at /StatusNotifierItem) or a path.
    const bool isPath = item.item.startsWith(QLatin1Char('/'));
    const QString service = isPath ? item.sender : item.item;
    const QString path = isPath ? item.item : QStringLiteral("/StatusNotifierItem");
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    QDBusMessage menuPath = panel_->bus().call(get, QDBus::BlockWithGui, 5000);
    EXPECT_EQ(menuPath.type(), QDBusMessage::ReplyMessage) << menuPath.errorMessage().toStdString();
    if (menuPath.type() != QDBusMessage::ReplyMessage) return {};
    menuService_ = service;
    menuPath_ = menuPath.arguments()
                    .at(0)
                    .value<QDBusVariant>()
                    .variant()
                    .value<QDBusObjectPath>()
                    .path();

    QDBusMessage layout = QDBusMessage::createMethodCall(menuService_, menuPath_,
                                                         QStringLiteral("com.canonical.dbusmenu"),
                                                         QStringLiteral("GetLayout"));
    layout << 0 << -1 << QStringList();
    QDBusMessage reply = panel_->bus().call(layout, QDBus::BlockWithGui, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
    return readMenuNode(reply.arguments().at(1).value<QDBusArgument>());
  }

  // Clicks a menu entry the way a panel does.
  void click(int id) {
    QDBusMessage event = QDBusMessage::createMethodCall(menuService_, menuPath_,
                                                        QStringLiteral("com.canonical.dbusmenu"),
                                                        QStringLiteral("Event"));
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString()))
          << 0u;
    QDBusMessage reply = panel_->bus().call(event, QDBus::BlockWithGui, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

  // The text on the X clipboard, read by another client of the same display.
  std::string clipboard() const {
    ChildProcess xclip({kXclip, "-o", "-selection", "clipboard"}, {{"DISPLAY", display_}});
    std::string text = xclip.readAllStdout(2s);
    xclip.wait();
    return text;
  }

  std::string snippet() const {
    ChildProcess cli({nimbrel::testing::appPath(), "--snippet"}, environment());
    std::string text = cli.readAllStdout();
    EXPECT_EQ(cli.wait(), 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The item's menu lists the app's entries in order (the build names no update feed, so there
  // is no Check for Updates...; no entry shows a key), and its Copy Snippet entry, clicked
  // through the panel, leaves the keyed snippet on the clipboard.
  void expectMenuCopiesTheConnector(const Watcher::Registration& item) {
    const MenuNode menu = menuOf(item);
    std::vector<std::string> shown;
    int connectorId = -1;
    for (const MenuNode& entry : menu.children) {
      if (!entry.properties.value(QStringLiteral("visible"), true).toBool()) continue;
      if (entry.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
        shown.push_back("-");
        continue;
      }
      const std::string label =
          entry.properties.value(QStringLiteral("label")).toString().toStdString();
      shown.push_back(label);
      if (label == "Copy Snippet") connectorId = entry.id;
      EXPECT_FALSE(entry.properties.contains(QStringLiteral("shortcut"))) << label;
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().rfind("Nimbrel ", 0), 0u) << shown.front();
    const std::vector<std::string> actions = {"-",
                                              "Copy Snippet",
                                              "Connect with a Bookmark...",
                                              "Set Up the Browser Extension...",
                                              "Copy Setup for Assistant",
                                              "-",
                                              "No pages connected",
                                              "-",
                                              "Reset Page Key...",
                                              "About",
                                              "Start at Login",
                                              "Quit"};
    ASSERT_GE(shown.size(), actions.size());
    EXPECT_EQ(std::vector<std::string>(shown.end() - actions.size(), shown.end()), actions);
    ASSERT_NE(connectorId, -1);

    const std::string expected = snippet();
    ASSERT_FALSE(expected.empty());
    click(connectorId);
    std::string copied;
    nimbrel::testing::waitFor([&] {
      copied = clipboard();
      return copied == expected;
    });
    EXPECT_EQ(copied, expected);
  }

  // The title of the item's tool tip, as the panel reads it: ToolTip is (icon name, icon
  // pixmaps, title, text).
  std::string toolTipTitle(const Watcher::Registration& item) {
    const bool isPath = item.item.startsWith(QLatin1Char('/'));
    const QString service = isPath ? item.sender : item.item;
    const QString path = isPath ? item.item : QStringLiteral("/StatusNotifierItem");
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
    QDBusMessage reply = panel_->bus().call(get, QDBus::BlockWithGui, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    const QDBusArgument tip =
        reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    QString iconName, title, text;
    tip.beginStructure();
    tip >> iconName;
    tip.beginArray();
    while (!tip.atEnd()) {
      int width = 0, height = 0;
      QByteArray pixels;
      tip.beginStructure();
      tip >> width >> height >> pixels;
      tip.endStructure();
    }
    tip.endArray();
    tip >> title >> text;
    tip.endStructure();
    return title.toStdString();
  }

  // The labels of the menu's visible entries, separators as "-".
  std::vector<std::string> shownLabels(const Watcher::Registration& item) {
    std::vector<std::string> shown;
    for (const MenuNode& entry : menuOf(item).children) {
      if (!entry.properties.value(QStringLiteral("visible"), true).toBool()) continue;
      shown.push_back(entry.properties.value(QStringLiteral("type")).toString() ==
                              QLatin1String("separator")
                          ? "-"
                          : entry.properties.value(QStringLiteral("label")).toString().toStdString());
    }
    return shown;
  }

  PrivateBus bus_;
  TempDir home_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::string display_;
  std::unique_ptr<Panel> panel_;
  std::unique_ptr<ChildProcess> app_;
  QString menuService_, menuPath_;
};

// The label of a dbusmenu entry.
std::string labelOf(const MenuNode& node) {
  return node.properties.value(QStringLiteral("label")).toString().toStdString();
}

// The first entry among `nodes` labelled `label`, or null.
const MenuNode* entryLabelled(const std::vector<MenuNode>& nodes, const std::string& label) {
  for (const MenuNode& node : nodes) {
    if (labelOf(node) == label) return &node;
  }
  return nullptr;
}

// A page that joins shows in the item's menu as the panel reads it: a submenu titled with the
// page's title, its site on a disabled line, and Disconnect; a click on Disconnect through the
// panel lets go of the page in the app.
TEST_F(XcbStatusAreaTest, TheItemsMenuListsConnectedPagesAndItsDisconnectDisconnects) {
  ASSERT_TRUE(panel_->showUp());
  ASSERT_NO_FATAL_FAILURE(launch());
  std::optional<Watcher::Registration> item = registration();
  ASSERT_TRUE(item) << "the app registered no item with the watcher";

  nimbrel::testing::PageJoin join;
  join.key = nimbrel::testing::pageKeyIn(home_);
  join.url = "http://127.0.0.1:8000/p";
  join.title = "A joined page";
  nimbrel::testing::AnsweringPage page(47074, join);
  ASSERT_TRUE(page.welcomed());

  MenuNode menu;
  const MenuNode* entry = nullptr;
  nimbrel::testing::waitFor([&] {
    menu = menuOf(*item);
    entry = entryLabelled(menu.children, "A joined page");
    return entry != nullptr && entry->children.size() == 2;
  });
  ASSERT_NE(entry, nullptr) << "the page is not listed";
  EXPECT_EQ(entry->properties.value(QStringLiteral("children-display")).toString(),
            QStringLiteral("submenu"));
  ASSERT_EQ(entry->children.size(), 2u);
  EXPECT_EQ(labelOf(entry->children[0]), "http://127.0.0.1:8000");
  EXPECT_FALSE(entry->children[0].properties.value(QStringLiteral("enabled"), true).toBool());
  EXPECT_EQ(labelOf(entry->children[1]), "Disconnect");
  EXPECT_NE(entryLabelled(menu.children, "Disconnect All"), nullptr);
  EXPECT_EQ(entryLabelled(menu.children, "No pages connected"), nullptr);

  const std::string socket = nimbrel::testing::socketPathIn(home_);
  auto listed = [&] {
    return nimbrel::testing::unixExchange(socket, "{\"op\":\"list_pages\"}\n").value_or("");
  };
  ASSERT_NE(listed().find(page.id()), std::string::npos);
  click(entry->children[1].id);
  EXPECT_TRUE(nimbrel::testing::waitFor(
      [&] { return listed().find(page.id()) == std::string::npos; }))
      << listed();
  EXPECT_TRUE(nimbrel::testing::waitFor([&] {
    return entryLabelled(menuOf(*item).children, "No pages connected") != nullptr;
  }));
  // The assistant's next call to the page says why it is gone.
  const std::string answer =
      nimbrel::testing::unixExchange(socket, "{\"op\":\"eval\",\"page\":\"" + page.id() +
                                                 "\",\"code\":\"1\"}\n")
          .value_or("");
  EXPECT_NE(answer.find("the user disconnected page " + page.id() + " in Nimbrel"),
            std::string::npos)
      << answer;
}

TEST_F(XcbStatusAreaTest, AWatcherPresentAtLaunchGetsTheItemAndItsMenuCopiesTheConnector) {
  ASSERT_TRUE(panel_->showUp());
  ASSERT_NO_FATAL_FAILURE(launch());
  std::optional<Watcher::Registration> item = registration();
  ASSERT_TRUE(item) << "the app registered no item with the watcher";
  expectMenuCopiesTheConnector(*item);
}

TEST_F(XcbStatusAreaTest, AWatcherThatAppearsAfterLaunchGetsTheItemAndItsMenuCopiesTheConnector) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(panel_->showUp());
  std::optional<Watcher::Registration> item = registration();
  ASSERT_TRUE(item) << "the app registered no item with the watcher that came after it";
  expectMenuCopiesTheConnector(*item);
}

// Another program holds the port at launch: the menu and the icon's tool tip say so in one line,
// and once the port is free the app serves there within a few seconds and the line is gone.
TEST_F(XcbStatusAreaTest, APortHeldAtLaunchIsOneMenuLineUntilTheAppServesThere) {
  constexpr uint16_t kPort = 47074;
  auto holder = std::make_unique<QTcpServer>();
  ASSERT_TRUE(holder->listen(QHostAddress::LocalHost, kPort))
      << "port " << kPort << " is taken here already: run this test in a network namespace";
  ASSERT_TRUE(panel_->showUp());
  ASSERT_NO_FATAL_FAILURE(launch());
  std::optional<Watcher::Registration> item = registration();
  ASSERT_TRUE(item) << "the app registered no item with the watcher";
  const std::string line = "Port 47074 is in use by another program; Nimbrel keeps trying";
  std::vector<std::string> shown = shownLabels(*item);
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[1], line) << "the line follows the version";
  EXPECT_EQ(toolTipTitle(*item), "Nimbrel\n" + line) << "the panel shows it on the icon too";

  holder.reset();
  const auto freed = std::chrono::steady_clock::now();
  auto serves = [] {
    QTcpSocket page;
    page.connectToHost(QHostAddress::LocalHost, kPort);
    return page.waitForConnected(500);
  };
  ASSERT_TRUE(QTest::qWaitFor(serves, 10000)) << "nothing serves on the freed port";
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 10s);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        shown = shownLabels(*item);
        return std::find(shown.begin(), shown.end(), line) == shown.end();
      },
      5000))
      << "the line is still in the menu";
  EXPECT_EQ(shown.back(), "Quit") << "the rest of the menu is there";
  EXPECT_TRUE(QTest::qWaitFor([&] { return toolTipTitle(*item) == "Nimbrel"; }, 5000))
      << toolTipTitle(*item);
}

}  // namespace
}  // namespace nimbrel
