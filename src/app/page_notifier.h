// Tells the user, with a desktop notification, when a connected page goes away or (only when the
// user asked for it) is sent to the background, and answers whether notifications are off.
// Notifications are throttled (see NotificationThrottle) and what pages chose (title, address) is
// shown cut and on one line, so that a hostile page can neither flood the desktop or the log nor
// write lines of its own; what is held back arrives later as one summary.
//
// post() may be called from any thread (the hub reports page events on the listener's thread);
// requestAuthorization() and notificationsOff() are called on the main thread and answer there.
#ifndef NIMBREL_APP_PAGE_NOTIFIER_H_
#define NIMBREL_APP_PAGE_NOTIFIER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/logger.h"
#include "app/notification_throttle.h"
#include "app/surfaces.h"
#include "core/page_hub.h"

namespace nimbrel {

class PageNotifier {
 public:
  struct Content {
    std::string title;
    std::string body;
    bool operator==(const Content&) const = default;
  };

  // Runs a task after a delay on the main thread; by default through Qt's event loop.
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

  // Why a tab in the background matters, the last line of its notification.
  static constexpr const char* kBackgroundWhy =
      "The browser slows background tabs, so the assistant's code there may run late.";

  // Longest page title and address shown, in characters.
  static constexpr size_t kMaxTitle = 120;
  static constexpr size_t kMaxURL = 200;

  // A tab in the background is told only with `backgroundTabs` (the user's setting, off by
  // default: the menu shows it, and a notice for each switch of tabs is more than most want).
  PageNotifier(std::shared_ptr<NotificationCenter> center, Logger log,
               NotificationThrottle::Settings limits = {}, Schedule schedule = {},
               bool backgroundTabs = false);
  PageNotifier(const PageNotifier&) = delete;
  PageNotifier& operator=(const PageNotifier&) = delete;

  // Asks whether a notification service answers and logs the outcome; then runs `done`.
  void requestAuthorization(std::function<void()> done = {});

  // Shows the notification for `event`, if it has one; returns at once.
  void post(const PageEvent& event);

  // The notification for an event: "Page disconnected" and "Tab in the background" with the
  // page's title and address (each cut and on one line), the latter with why it matters (the
  // browser slows such a tab); none for connects and for pages coming back to the front.
  static std::optional<Content> content(const PageEvent& event);

  // Answers true exactly when no notification service answers.
  void notificationsOff(std::function<void(bool off)> done);
  // Answers what asking for the service found: whether one answers, and if not, whether one is
  // there at all.
  void notificationService(std::function<void(NotificationService found)> done);

 private:
  // Everything the notifier does, shared with the summary timer, which does nothing once the
  // notifier is gone.
  struct Shared {
    Shared(std::shared_ptr<NotificationCenter> center, Logger log, Schedule schedule)
        : center(std::move(center)), log(std::move(log)), schedule(std::move(schedule)) {}

    std::shared_ptr<NotificationCenter> center;
    Logger log;
    Schedule schedule;
    std::mutex lock;
    NotificationThrottle throttle;  // guarded by lock
    bool summaryPending = false;    // guarded by lock

    void show(const Content& content) const;
    // Arms the timer for the summary of held-back notifications, unless it is armed. Under lock.
    void scheduleSummary(const std::shared_ptr<Shared>& self);
    void showSummary(const std::shared_ptr<Shared>& self);
  };

  std::shared_ptr<Shared> shared_;
  const bool backgroundTabs_;
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_PAGE_NOTIFIER_H_
