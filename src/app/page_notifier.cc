#include "app/page_notifier.h"

namespace nimbrel {

void PageNotifier::requestAuthorization(std::function<void()> done) {
  Logger log = log_;
  center_->queryService([log, done = std::move(done)](bool answers) {
    log.notice(std::string("notification authorization granted=") + (answers ? "true" : "false"));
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
      return std::nullopt;
  }
  std::string body = event.info.title.empty() ? event.info.url
                                               : event.info.title + "\n" + event.info.url;
  return Content{std::move(title), std::move(body)};
}

void PageNotifier::post(const PageEvent& event) {
  std::optional<Content> made = content(event);
  if (!made) return;
  Logger log = log_;
  center_->add(made->title, made->body,
               [log, title = made->title, body = made->body](std::optional<std::string> error) {
                 log.info("notification '" + title + "' for " + body +
                          " error=" + error.value_or("nil"));
               });
}

void PageNotifier::notificationsOff(std::function<void(bool off)> done) {
  center_->queryService([done = std::move(done)](bool answers) { done(!answers); });
}

}  // namespace nimbrel
