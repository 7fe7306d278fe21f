/*
 * Decides whether a page event is shown or held, from two records: the times of recent
 * notifications and when a page last had one. admit() either enters the event in both records or
 * files the page under its kind, and takeSummary() turns the held pages into one text that takes a
 * place in the same window. Times passed in must not go backwards, since expiry reads shown_ from
 * its oldest end.
 */
#include "app/notification_throttle.h"

namespace nimbrel {
namespace {

std::string pages(size_t n, const char* what) {
  return std::to_string(n) + (n == 1 ? " more page " : " more pages ") + what;
}

}  // namespace

bool NotificationThrottle::windowHasRoom(Clock::time_point now) {
  while (!shown_.empty() && now - shown_.front() >= settings_.window) shown_.pop_front();
  return shown_.size() < settings_.perWindow;
}

void NotificationThrottle::forgetQuietPages(Clock::time_point now) {
  // Dropping an entry older than perPage changes no answer, as admit() treats such a page like an
  // unknown one; the scan waits until 4096 entries are stored.
  if (lastShown_.size() < kRememberedPages) return;
  std::erase_if(lastShown_, [&](const auto& item) { return now - item.second >= settings_.perPage; });
}

bool NotificationThrottle::admit(const std::string& pageID, PageEvent::Kind kind,
                                 Clock::time_point now) {
  auto last = lastShown_.find(pageID);
  const bool pageHasRoom = last == lastShown_.end() || now - last->second >= settings_.perPage;
  if (pageHasRoom && windowHasRoom(now)) {
    shown_.push_back(now);
    forgetQuietPages(now);
    lastShown_[pageID] = now;
    return true;
  }
  // Later holds leave firstHeld_ alone, so a steady stream cannot keep postponing the summary.
  if (!firstHeld_) firstHeld_ = now;
  const bool hidden = kind == PageEvent::Kind::hidden;
  auto& held = hidden ? heldHidden_ : heldGone_;
  if (held.size() < kRememberedPages) {
    held.insert(pageID);
  } else if (!held.contains(pageID)) {
    ++(hidden ? uncountedHidden_ : uncountedGone_);
  }
  return false;
}

std::optional<NotificationThrottle::Summary> NotificationThrottle::takeSummary(
    Clock::time_point now) {
  const size_t hidden = heldHidden_.size() + uncountedHidden_;
  const size_t gone = heldGone_.size() + uncountedGone_;
  if (!firstHeld_ || now < *firstHeld_ + settings_.perPage || !windowHasRoom(now)) {
    return std::nullopt;
  }
  shown_.push_back(now);
  firstHeld_.reset();
  heldHidden_.clear();
  heldGone_.clear();
  uncountedHidden_ = uncountedGone_ = 0;
  if (gone == 0) return Summary{"Tab in the background", pages(hidden, "went to the background")};
  if (hidden == 0) return Summary{"Page disconnected", pages(gone, "disconnected")};
  return Summary{"Pages changed", pages(hidden, "went to the background") + "\n" +
                                      pages(gone, "disconnected")};
}

std::optional<NotificationThrottle::Clock::time_point> NotificationThrottle::summaryDue() const {
  if (!firstHeld_) return std::nullopt;
  const Clock::time_point gathered = *firstHeld_ + settings_.perPage;
  if (shown_.size() < settings_.perWindow) return gathered;
  // A full window must also lose its oldest entry: with four shown from t0 and the first hold at
  // t0 + 40 ms, the summary is due at t0 + 60 s, not t0 + 10.04 s.
  return std::max(gathered, shown_[shown_.size() - settings_.perWindow] + settings_.window);
}

}  // namespace nimbrel
