// Which page notifications reach the desktop, so that no page, and no crowd of pages, can flood
// it: at most one per page in `perPage`, at most `perWindow` in any `window` overall. What is held
// back is counted and told in one notification ("3 more pages went to the background"), which
// waits `perPage` after the first event it holds, to gather the rest of a burst.
//
// Plain state; the caller gives the time and guards it with its own lock.
#ifndef NIMBREL_APP_NOTIFICATION_THROTTLE_H_
#define NIMBREL_APP_NOTIFICATION_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/page_hub.h"

namespace nimbrel {

class NotificationThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    Clock::duration perPage = std::chrono::seconds(10);
    Clock::duration window = std::chrono::minutes(1);
    size_t perWindow = 4;
  };
  struct Summary {
    std::string title;
    std::string body;
  };

  NotificationThrottle() = default;
  explicit NotificationThrottle(Settings settings) : settings_(settings) {}

  // Whether a notification of `kind` for page `pageID` may be shown at `now`; one that may not
  // is counted for the summary.
  bool admit(const std::string& pageID, PageEvent::Kind kind, Clock::time_point now);

  // The notification that tells what was held back, once the overall limit allows one at `now`;
  // it then counts as shown and the count starts again. Nothing when nothing was held back or
  // it is too early.
  std::optional<Summary> takeSummary(Clock::time_point now);

  // When takeSummary() will have one, if anything is held back.
  std::optional<Clock::time_point> summaryDue() const;

 private:
  // Pages whose held-back events are remembered one by one; past that, they are only counted.
  static constexpr size_t kRememberedPages = 4096;

  bool windowHasRoom(Clock::time_point now);
  void forgetQuietPages(Clock::time_point now);

  Settings settings_;
  std::deque<Clock::time_point> shown_;                        // within the last window
  std::unordered_map<std::string, Clock::time_point> lastShown_;  // by page
  std::unordered_set<std::string> heldHidden_, heldGone_;       // pages held back, by kind
  size_t uncountedHidden_ = 0, uncountedGone_ = 0;              // past kRememberedPages
  std::optional<Clock::time_point> firstHeld_;                  // since the last summary
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_NOTIFICATION_THROTTLE_H_
