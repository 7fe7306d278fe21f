#include "app/page_notifier.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/app_test_support.h"

namespace nimbrel {
namespace {

using testing::FakeNotificationCenter;
using testing::LogCapture;
using testing::waitFor;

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
  const Case cases[] = {
      {K::disconnected, "Inbox", PageNotifier::Content{"Page disconnected", "Inbox\n" + url}},
      {K::disconnected, "", PageNotifier::Content{"Page disconnected", url}},
      {K::hidden, "Inbox", PageNotifier::Content{"Tab in the background", "Inbox\n" + url}},
      {K::hidden, "", PageNotifier::Content{"Tab in the background", url}},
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
  PageNotifier notifier(center, Logger("test", "app"));

  std::thread listenerThread([&] {
    notifier.post(event(PageEvent::Kind::connected, "Inbox"));
    notifier.post(event(PageEvent::Kind::hidden, ""));
    notifier.post(event(PageEvent::Kind::visible, "Inbox"));
    notifier.post(event(PageEvent::Kind::disconnected, "Inbox"));
  });
  listenerThread.join();
  ASSERT_TRUE(waitFor([&] { return logs.messages(LogLevel::info).size() == 2; }));

  auto posted = center->posted();
  ASSERT_EQ(posted.size(), 2u) << "connected and visible show nothing";
  EXPECT_EQ(posted[0].title, "Tab in the background");
  EXPECT_EQ(posted[1].title, "Page disconnected");
  EXPECT_EQ(logs.messages(LogLevel::info),
            (std::vector<std::string>{
                "notification 'Tab in the background' for https://example.com/a?b=1&c=<2> error=nil",
                "notification 'Page disconnected' for Inbox\nhttps://example.com/a?b=1&c=<2> "
                "error=nil"}));

  center->failWith = "service gone";
  notifier.post(event(PageEvent::Kind::hidden, "Inbox"));
  ASSERT_TRUE(waitFor([&] { return logs.messages(LogLevel::info).size() == 3; }));
  EXPECT_EQ(logs.messages(LogLevel::info)[2],
            "notification 'Tab in the background' for Inbox\nhttps://example.com/a?b=1&c=<2> "
            "error=service gone");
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
    EXPECT_EQ(logs.messages(LogLevel::notice),
              std::vector<std::string>{std::string("notification authorization granted=") +
                                       (answers ? "true" : "false")});
    std::optional<bool> off;
    notifier.notificationsOff([&](bool answer) { off = answer; });
    ASSERT_TRUE(waitFor([&] { return off.has_value(); }));
    EXPECT_EQ(*off, !answers);
  }
}

}  // namespace
}  // namespace nimbrel
