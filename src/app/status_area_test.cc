// The real app on a private session bus whose status area (a StatusNotifierItem watcher) only
// appears after launch: it starts with its window, then creates its item when the watcher comes.
#include <signal.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "app/app_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

// A StatusNotifierWatcher that says a host is there and takes every registration. (Qt's
// offscreen platform never registers an item itself; this test covers the app's side.)
class Watcher : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "</interface>");
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
    if (message.member() == QLatin1String("Get")) {
      bus.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
    } else {
      bus.send(message.createReply());
    }
    return true;
  }
};

TEST(StatusAreaTest, AWatcherThatAppearsAfterLaunchGetsTheItem) {
  FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
  ASSERT_NE(out, nullptr);
  char address[512] = {0}, pid[64] = {0};
  const bool started = fgets(address, sizeof address, out) && fgets(pid, sizeof pid, out);
  pclose(out);
  if (!started) GTEST_SKIP() << "dbus-daemon is not installed";
  const pid_t busPid = atoi(pid);
  const std::string bus = QString::fromUtf8(address).trimmed().toStdString();

  nimbrel::testing::TempDir home;
  // Not headless (an explicit platform), so the app wants a status item; offscreen draws nothing.
  nimbrel::testing::ChildProcess app({nimbrel::testing::appPath()},
                                     {{"HOME", home.path()},
                                      {"DISPLAY", std::nullopt},
                                      {"WAYLAND_DISPLAY", std::nullopt},
                                      {"QT_QPA_PLATFORM", "offscreen"},
                                      {"DBUS_SESSION_BUS_ADDRESS", bus}});
  const std::string socket = nimbrel::testing::socketPathIn(home);
  ASSERT_TRUE(nimbrel::testing::waitUntil([&] {
    return nimbrel::testing::unixExchange(socket, "{\"op\":\"list_pages\"}\n").has_value();
  }));

  // The panel arrives: a watcher takes the well-known name.
  QDBusConnection panel =
      QDBusConnection::connectToBus(QString::fromStdString(bus), QStringLiteral("test-panel"));
  Watcher watcher;
  ASSERT_TRUE(panel.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher));
  ASSERT_TRUE(panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  // A call after the name change reaches the app after the bus's announcement of it.
  QDBusMessage activate = QDBusMessage::createMethodCall(
      QStringLiteral("dev.nimbrel.Nimbrel"), QStringLiteral("/dev/nimbrel/Nimbrel"),
      QStringLiteral("org.freedesktop.Application"), QStringLiteral("Activate"));
  activate << QVariantMap();
  EXPECT_EQ(panel.call(activate, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  // Let the app's event loop turn past the queued announcement before it is asked to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  const std::string log = app.readAllStderr();
  EXPECT_NE(log.find("no status item: the desktop has no status area yet"), std::string::npos)
      << log;
  EXPECT_NE(log.find("status area appeared: status item created"), std::string::npos) << log;
  EXPECT_NE(log.find("asked to show itself"), std::string::npos) << log;

  QDBusConnection::disconnectFromBus(QStringLiteral("test-panel"));
  kill(busPid, SIGTERM);
}

}  // namespace
}  // namespace nimbrel
