// Tells the user, with a desktop notification, when a connected page goes away or is sent to the
// background, and answers whether notifications are off.
//
// post() may be called from any thread (the hub reports page events on the listener's thread);
// requestAuthorization() and notificationsOff() are called on the main thread and answer there.
#ifndef NIMBREL_APP_PAGE_NOTIFIER_H_
#define NIMBREL_APP_PAGE_NOTIFIER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/logger.h"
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

  PageNotifier(std::shared_ptr<NotificationCenter> center, Logger log)
      : center_(std::move(center)), log_(std::move(log)) {}
  PageNotifier(const PageNotifier&) = delete;
  PageNotifier& operator=(const PageNotifier&) = delete;

  // Asks whether a notification service answers and logs the outcome; then runs `done`.
  void requestAuthorization(std::function<void()> done = {});

  // Shows the notification for `event`, if it has one; returns at once.
  void post(const PageEvent& event);

  // The notification for an event: "Page disconnected" and "Tab in the background" with the
  // page's title and address; none for connects and for pages coming back to the front.
  static std::optional<Content> content(const PageEvent& event);

  // Answers true exactly when no notification service answers.
  void notificationsOff(std::function<void(bool off)> done);

 private:
  std::shared_ptr<NotificationCenter> center_;
  Logger log_;
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_PAGE_NOTIFIER_H_
