/*
 * Turns page events into desktop notifications. post() builds the words with content(), asks the
 * throttle under the lock, and either shows the notification or arms one timer for a summary of
 * what was held back. When the timer fires, showSummary() takes the summary and shows it, or arms
 * the timer again. This state lives in Shared, which the timer holds only weakly, and show() runs
 * after the lock is released.
 */
#include "app/page_notifier.h"

#include <QCoreApplication>
#include <QTimer>

#include "app/display_text.h"

namespace nimbrel {

namespace {

// Runs `task` after `delay` on the application's main thread.
void scheduleOnMainThread(std::chrono::milliseconds delay, std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // The caller may be a thread without a Qt event loop, where a timer would not fire. The queued
  // call first moves to the application's thread, and the timer starts there.
  QMetaObject::invokeMethod(
      app,
      [app, delay, task = std::move(task)] {
        QTimer::singleShot(delay, app, task);
      },
      Qt::QueuedConnection);
}

}  // namespace

PageNotifier::PageNotifier(std::shared_ptr<NotificationCenter> center, Logger log,
                           NotificationThrottle::Settings limits, Schedule schedule,
                           bool backgroundTabs)
    : shared_(std::make_shared<Shared>(std::move(center), std::move(log),
                                       schedule ? std::move(schedule)
                                                : Schedule(scheduleOnMainThread))),
      backgroundTabs_(backgroundTabs) {
  // Needs no lock: no other thread can reach shared_ before the constructor returns.
  shared_->throttle = NotificationThrottle(limits);
}

void PageNotifier::requestAuthorization(std::function<void()> done) {
  // The callback gets its own copy of the logger and not `this`, so the answer can still be logged
  // after the notifier is gone. The line is logged before `done` runs, so `done` can rely on it.
  Logger log = shared_->log;
  shared_->center->queryService([log, done = std::move(done)](NotificationService found,
                                                               const Status& answered) {
    const bool answers = found == NotificationService::answers;
    // A refusal carries its reason (no service on the bus, a time-out), for whoever debugs it.
    std::string line = std::string("notification authorization granted=") +
                       (answers ? "true" : "false");
    if (!answered.ok()) line += " error=" + answered.error().message;
    log.notice(line);
    if (done) done();
  });
}

std::optional<PageNotifier::Content> PageNotifier::content(const PageEvent& event) {
  std::string title;
  switch (event.kind) {
    case PageEvent::Kind::disconnected:
      title = "Page disconnected";
      break;
    case PageEvent::Kind::hidden:
      title = "Tab in the background";
      break;
    case PageEvent::Kind::connected:
    case PageEvent::Kind::visible:
    case PageEvent::Kind::moved:
      return std::nullopt;
  }
  std::string url = displayText(event.info.url, kMaxURL);
  std::string body = event.info.title.empty()
                         ? std::move(url)
                         : displayText(event.info.title, kMaxTitle) + "\n" + url;
  if (event.kind == PageEvent::Kind::hidden) body += "\n" + std::string(kBackgroundWhy);
  return Content{std::move(title), std::move(body)};
}

void PageNotifier::post(const PageEvent& event) {
  // Dropped before the throttle sees it, so an unwanted background event neither uses up the
  // limits nor counts toward a summary.
  if (event.kind == PageEvent::Kind::hidden && !backgroundTabs_) return;
  std::optional<Content> made = content(event);
  if (!made) return;
  {
    std::lock_guard guard(shared_->lock);
    if (!shared_->throttle.admit(event.info.id, event.kind, NotificationThrottle::Clock::now())) {
      shared_->scheduleSummary(shared_);
      return;
    }
  }
  shared_->show(*made);
}

void PageNotifier::Shared::show(const Content& content) const {
  // The log keeps one line per notification, naming the page: the line feed between title and
  // address becomes " | ", and the sentence on why a background tab matters stays out.
  std::string logged = content.body;
  const std::string why = std::string("\n") + kBackgroundWhy;
  if (logged.ends_with(why)) logged.resize(logged.size() - why.size());
  if (size_t cut = logged.find('\n'); cut != std::string::npos) logged.replace(cut, 1, " | ");
  center->add(content.title, content.body,
              [log = log, title = content.title, logged](const Status& shown) {
                log.info("notification '" + title + "' for " + logged +
                         " error=" + (shown.ok() ? "nil" : shown.error().message));
              });
}

void PageNotifier::Shared::scheduleSummary(const std::shared_ptr<Shared>& self) {
  if (summaryPending) return;
  std::optional<NotificationThrottle::Clock::time_point> due = throttle.summaryDue();
  if (!due) return;
  summaryPending = true;
  // Rounded up, because a timer that fires early finds no summary ready and must be armed again:
  // 1.2 ms left gives 2 ms, not 1. A due time already past gives a negative delay, raised to 0
  // below.
  const auto delay =
      std::chrono::ceil<std::chrono::milliseconds>(*due - NotificationThrottle::Clock::now());
  // The lock is held during this call and showSummary() takes it again, so a Schedule must not run
  // the task before it returns.
  schedule(std::max(delay, std::chrono::milliseconds(0)), [weak = std::weak_ptr<Shared>(self)] {
    if (auto shared = weak.lock()) shared->showSummary(shared);
  });
}

void PageNotifier::Shared::showSummary(const std::shared_ptr<Shared>& self) {
  std::optional<NotificationThrottle::Summary> summary;
  {
    std::lock_guard guard(lock);
    // Cleared first, or scheduleSummary() below would see a timer still armed and return. It arms
    // again when the summary is not due yet, and does nothing when nothing is held back.
    summaryPending = false;
    summary = throttle.takeSummary(NotificationThrottle::Clock::now());
    if (!summary) {
      scheduleSummary(self);
      return;
    }
  }
  show(Content{summary->title, summary->body});
}

void PageNotifier::notificationsOff(std::function<void(bool off)> done) {
  notificationService([done = std::move(done)](NotificationService found) {
    done(found != NotificationService::answers);
  });
}

void PageNotifier::notificationService(std::function<void(NotificationService found)> done) {
  shared_->center->queryService(
      [done = std::move(done)](NotificationService found, const Status&) { done(found); });
}

}  // namespace nimbrel
