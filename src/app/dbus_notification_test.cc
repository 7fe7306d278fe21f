// The D-Bus notification centre against a private session bus and a notification service of the
// test's own, with page events coming from a real hub on another thread.
#include <signal.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/dbus_notification_center.h"
#include "app/page_notifier.h"
#include "core/page_hub.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using testing::LogCapture;
using testing::waitFor;

// A notification service that records what it is asked to show.
class RecordingService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // The field order is what the braces in Notify rely on; it differs from the order of the D-Bus
  // arguments, with `replacesId` after the strings.
  struct Call {
    QString app, icon, summary, body;
    uint replacesId;
    QVariantMap hints;
  };
  // Set before the service is offered, since the centre keeps the first valid answer it gets.
  QStringList capabilities;
  std::vector<Call> calls;

 public Q_SLOTS:
  // Slot names are the D-Bus method names, and `offer` exports them as they stand; renaming one
  // makes the call fail.
  QStringList GetCapabilities() { return capabilities; }
  // The parameter types must match what the centre sends, including the actions and the timeout
  // that are ignored here, or Qt finds no slot for the call.
  uint Notify(const QString& app, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList&, const QVariantMap& hints, int) {
    calls.push_back({app, icon, summary, body, replacesId, hints});
    // The id is the number of calls so far, so the first is 1; 0 is what a caller sends to mean
    // that nothing is replaced.
    return static_cast<uint>(calls.size());
  }
};

// Accepts every message and drops it: the hub needs a sink to connect a page, while the test looks
// only at the events.
class NullSink : public PageSink {
 public:
  bool send(std::string_view, std::string_view) override { return true; }
};

// A private session bus, started for each test and ended by its pid.
class PrivateBusTest : public ::testing::Test {
 protected:
  // A machine without the daemon skips these tests instead of failing them. The client and the
  // service use two named connections, so calls between them really cross the bus.
  void SetUp() override {
    if (!bus_.started()) GTEST_SKIP() << "dbus-daemon is not installed";
    address_ = QString::fromStdString(bus_.address());
    client_ = QDBusConnection::connectToBus(address_, QStringLiteral("nimbrel-test-client"));
    ASSERT_TRUE(client_.isConnected()) << client_.lastError().message().toStdString();
  }

  void TearDown() override {
    // Qt keeps connections by name for the whole process. Left open, the old one would be handed
    // to the next test under the same name, although that test has a bus of its own.
    QDBusConnection::disconnectFromBus(QStringLiteral("nimbrel-test-client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("nimbrel-test-service"));
  }

  // Puts `service` on the bus under the notification service's name.
  void offer(RecordingService& service) {
    // The local `bus` is only a handle; the connection stays open under its name until
    // disconnectFromBus. Registering the object does not take ownership of `service`. A failed
    // assertion here leaves this helper, not the test that called it.
    QDBusConnection bus =
        QDBusConnection::connectToBus(address_, QStringLiteral("nimbrel-test-service"));
    ASSERT_TRUE(bus.registerService(DBusNotificationCenter::kService));
    ASSERT_TRUE(bus.registerObject(DBusNotificationCenter::kPath, &service,
                                   QDBusConnection::ExportAllSlots));
  }

  nimbrel::testing::PrivateBus bus_;
  QString address_;
  // QDBusConnection has no default constructor, so this names a connection that was never opened,
  // until SetUp assigns the real one.
  QDBusConnection client_{QStringLiteral("unset")};
};

// Follows events all the way from the hub on a second thread, through the notifier and the centre,
// to the service and back to the log. Each case uses a new centre, so capabilities learned from
// one service do not reach the next.
TEST_F(PrivateBusTest, PageEventsReachTheServiceAsNotifyCalls) {
  struct Case {
    QStringList capabilities;
    QString expectedTitleLine;  // how the page's title reaches the service
  };
  const Case cases[] = {
      {{"body", "body-markup"}, "Mail &lt;b&gt;&amp;"},  // markup services get the text escaped
      {{"body"}, "Mail <b>&"},
  };
  for (const Case& c : cases) {
    RecordingService service;
    service.capabilities = c.capabilities;
    offer(service);
    LogCapture logs;
    auto center = std::make_shared<DBusNotificationCenter>(
        client_, QStringLiteral("/opt/nimbrel/share/nimbrel/nimbrel.svg"));
    // Both notifications concern page p1 and come moments apart, so limits on repeats could hide
    // the second.
    NotificationThrottle::Settings unthrottled;  // one page's events, each one shown
    unthrottled.perPage = std::chrono::seconds(0);
    unthrottled.perWindow = 100;
    auto notifier = std::make_shared<PageNotifier>(center, Logger("test", "app"), unthrottled,
                                                   PageNotifier::Schedule{},
                                                   /*backgroundTabs=*/true);
    auto hub = PageHub::create();
    hub->onEvent = [notifier](const PageEvent& e) { notifier->post(e); };

    std::thread listenerThread([&] {
      int64_t connection = hub->connect("p1", "https://mail.example/inbox", "Mail <b>&", "UA",
                                        false, std::make_shared<NullSink>());
      // Of the four hub calls, only hiding and disconnecting lead to a notification; connecting
      // and showing the page again do not, hence the count of two below.
      hub->setHidden("p1", true);
      hub->setHidden("p1", false);
      hub->disconnect("p1", connection);
    });
    // Joining before the wait works because `add` only queues its work, so the listener thread
    // does not need this thread's event loop to finish.
    listenerThread.join();

    // Waits for the log lines and not for the service's calls: a line carries the outcome, so once
    // both are there the replies have arrived and both calls are recorded.
    ASSERT_TRUE(waitFor([&] { return logs.messages(LogLevel::info).size() == 2; }));
    ASSERT_EQ(service.calls.size(), 2u);
    EXPECT_EQ(service.calls[0].summary, "Tab in the background");
    // The body has three lines: title, address and reason. Only the title contains characters that
    // escaping changes, so the rest is the same in both cases.
    EXPECT_EQ(service.calls[0].body, c.expectedTitleLine + "\nhttps://mail.example/inbox\n" +
                                         PageNotifier::kBackgroundWhy);
    EXPECT_EQ(service.calls[1].summary, "Page disconnected");
    for (const auto& call : service.calls) {
      EXPECT_EQ(call.app, "Nimbrel");
      EXPECT_EQ(call.replacesId, 0u) << "no notification replaces another";
      EXPECT_TRUE(call.hints.value("suppress-sound").toBool());
      // The app's icon, as the icon and as the image, and the entry it belongs to.
      EXPECT_EQ(call.icon, "file:///opt/nimbrel/share/nimbrel/nimbrel.svg");
      EXPECT_EQ(call.hints.value("image-path").toString(), call.icon);
      EXPECT_EQ(call.hints.value("desktop-entry").toString(), "dev.nimbrel.Nimbrel");
    }
    for (const std::string& line : logs.messages(LogLevel::info)) {
      EXPECT_TRUE(line.ends_with(" error=nil")) << line;
    }
    // Frees the service name for the next case and ends the export before `service` goes out of
    // scope.
    QDBusConnection::disconnectFromBus(QStringLiteral("nimbrel-test-service"));
  }
}

// The bus runs but `offer` is never called, so nobody owns the name. The question, the launch-time
// request and a posted event are tried in turn.
TEST_F(PrivateBusTest, WithoutAServiceNotificationsAreOff) {
  auto center = std::make_shared<DBusNotificationCenter>(client_);
  PageNotifier notifier(center, Logger("test", "app"));
  // Empty until the answer arrives, which keeps "no answer yet" apart from an answer of false.
  std::optional<bool> off;
  notifier.notificationsOff([&](bool answer) { off = answer; });
  ASSERT_TRUE(waitFor([&] { return off.has_value(); }));
  EXPECT_TRUE(*off);

  // The launch-time request logs the bus's reason for the refusal.
  {
    LogCapture requestLogs;
    bool asked = false;
    notifier.requestAuthorization([&] { asked = true; });
    ASSERT_TRUE(waitFor([&] { return asked; }));
    const auto lines = requestLogs.messages(LogLevel::notice);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("notification authorization granted=false error=")) << lines[0];
    // The service's name in the line shows that the bus's own text was passed on, not a general
    // message.
    EXPECT_NE(lines[0].find("org.freedesktop.Notifications"), std::string::npos) << lines[0];
  }

  LogCapture logs;
  // Posted straight to the notifier, without a hub. The failed notification is still logged at
  // info level, so the wait ends, and the line must then end in a reason other than nil.
  PageEvent gone{PageEvent::Kind::disconnected, PageInfo{"p1", "https://a.example/", "", "", "", false, ""}};
  notifier.post(gone);
  ASSERT_TRUE(waitFor([&] { return !logs.messages(LogLevel::info).empty(); }));
  std::string line = logs.messages(LogLevel::info)[0];
  EXPECT_TRUE(line.starts_with("notification 'Page disconnected' for https://a.example/ error="));
  EXPECT_FALSE(line.ends_with("error=nil")) << line;
}

// A service is told apart from none at all: the name without an owner is "absent", a program
// that holds the name but fails the call is "not answering".
TEST_F(PrivateBusTest, TheServiceIsFoundAbsentOrNotAnswering) {
  // `offersObject` implies `owned`, as `offer` registers both the name and the object; `owned`
  // alone is the case in between.
  struct Case {
    const char* name;
    bool owned;          // a program holds the service's name
    bool offersObject;   // and serves the notification object
    NotificationService expected;
  };
  const Case cases[] = {
      {"nobody", false, false, NotificationService::absent},
      {"a name without the object", true, false, NotificationService::notAnswering},
      {"a service", true, true, NotificationService::answers},
  };
  for (const Case& c : cases) {
    RecordingService service;
    if (c.offersObject) {
      offer(service);
    } else if (c.owned) {
      // Only the name is registered. The bus can deliver the call, but the error that comes back
      // concerns the object and not a missing service, so it must count as not answering.
      QDBusConnection bus =
          QDBusConnection::connectToBus(address_, QStringLiteral("nimbrel-test-service"));
      ASSERT_TRUE(bus.registerService(DBusNotificationCenter::kService)) << c.name;
    }
    auto center = std::make_shared<DBusNotificationCenter>(client_);
    PageNotifier notifier(center, Logger("test", "app"));
    std::optional<NotificationService> found;
    notifier.notificationService([&](NotificationService f) { found = f; });
    ASSERT_TRUE(waitFor([&] { return found.has_value(); })) << c.name;
    EXPECT_EQ(*found, c.expected) << c.name;
    // The next case needs the name unowned or free to register. In the first case no such
    // connection was made, and there is nothing to close.
    QDBusConnection::disconnectFromBus(QStringLiteral("nimbrel-test-service"));
  }
}

// Stands outside the fixture because it needs no daemon, so it also runs where the others are
// skipped. The connection name was never opened, which takes `queryService` through its branch for
// a missing bus.
TEST(DBusNotificationCenterTest, WithoutABusNotificationsAreOff) {
  DBusNotificationCenter center(QDBusConnection(QStringLiteral("not-connected")));
  std::optional<bool> answers;
  std::string error;
  std::optional<NotificationService> found;
  center.queryService([&](NotificationService f, const Status& answered) {
    found = f;
    answers = f == NotificationService::answers;
    error = answered.ok() ? "" : answered.error().message;
  });
  // The answer is queued even though the outcome is known at once, so it arrives only when events
  // are processed.
  ASSERT_TRUE(waitFor([&] { return answers.has_value(); }));
  EXPECT_FALSE(*answers);
  EXPECT_EQ(found, NotificationService::absent) << "without a bus no service runs";
  EXPECT_FALSE(error.empty()) << "the refusal says why";
}

}  // namespace
}  // namespace nimbrel

#include "dbus_notification_test.moc"
