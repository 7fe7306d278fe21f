/*
 * Drives the throttle with made-up times, so a minute of traffic runs without waiting, and then
 * checks displayText() on its own. The two throttle tests press on one limit each: a single page
 * repeating itself, then twenty pages at once. Both go from admit() to summaryDue() and
 * takeSummary(), the order in which held events become a summary.
 */
#include "app/notification_throttle.h"

#include <gtest/gtest.h>

#include "app/display_text.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Kind = PageEvent::Kind;
using Clock = NotificationThrottle::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(NotificationThrottleTest, OnePageTogglingIsShownOncePerTenSecondsAndSummedUp) {
  NotificationThrottle throttle;
  int shown = 0;
  // 2000 events 2.5 ms apart span just under 5 s, inside the default ten seconds, so the first is
  // shown and 1999 are held.
  for (int i = 0; i < 2000; ++i) shown += throttle.admit("p", Kind::hidden, t0 + i * 2500us);
  EXPECT_EQ(shown, 1);
  // The summary gathers the burst for ten seconds after the first event it holds.
  ASSERT_EQ(throttle.summaryDue(), t0 + 2500us + 10s);
  EXPECT_FALSE(throttle.takeSummary(t0 + 5s));
  EXPECT_FALSE(throttle.admit("p", Kind::hidden, t0 + 9s));
  auto summary = throttle.takeSummary(t0 + 11s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title, "Tab in the background");
  EXPECT_EQ(summary->body, "1 more page went to the background");
  EXPECT_FALSE(throttle.takeSummary(t0 + 30s));
  // The summary at 11 s took a place in the window but left the page's own time at t0, so 31 s is
  // late enough.
  EXPECT_TRUE(throttle.admit("p", Kind::hidden, t0 + 31s));
}

TEST(NotificationThrottleTest, ManyPagesShareAFewNotificationsAMinute) {
  NotificationThrottle throttle;
  int shown = 0;
  for (int i = 0; i < 20; ++i) {
    // Pages 0 to 3 fill the window; of the 16 held, the 8 odd ones are hidden and the 8 even ones
    // disconnected.
    shown += throttle.admit("page" + std::to_string(i), i % 2 ? Kind::hidden : Kind::disconnected,
                           t0 + i * 10ms);
  }
  EXPECT_EQ(shown, 4);
  // No room until the first of the four leaves the minute.
  ASSERT_EQ(throttle.summaryDue(), t0 + 1min);
  EXPECT_FALSE(throttle.takeSummary(t0 + 59s));
  auto summary = throttle.takeSummary(t0 + 1min);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title, "Pages changed");
  EXPECT_EQ(summary->body, "8 more pages went to the background\n8 more pages disconnected");
  EXPECT_FALSE(throttle.summaryDue());
}

TEST(DisplayTextTest, OneLineOfSensibleLength) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"Inbox (3)", 120, "Inbox (3)"},
      {"a\nfake log line\r\tx", 120, "a fake log line  x"},
      {"\x1b[31mred\x7f", 120, " [31mred "},
      {"line\xE2\x80\xA8" "sep \xE2\x80\xAE" "evil", 120, "line sep  evil"},  // U+2028, U+202E
      {"caf\xC3\xA9 \xF0\x9F\x98\x80!", 6, "caf\xC3\xA9 \xF0\x9F\x98\x80\xE2\x80\xA6"},
      {"abcdef", 3, "abc\xE2\x80\xA6"},
      {"abc", 3, "abc"},
      {"bad \xC0\xAF \xED\xA0\x80", 120, "bad \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The limit counts characters, not bytes, and the ellipsis comes on top of it: the six
  // characters kept in the emoji case take ten bytes.
  for (const auto& c : cases) EXPECT_EQ(displayText(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace nimbrel
