#include "core/page_hub.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/page_key.h"
#include "protocol/json_text.h"
#include "protocol/timer_wait.h"

namespace nimbrel {

namespace {

// One background thread, shared by every hub of the process, on which command timers fire.
boost::asio::any_io_executor sharedTimerExecutor() {
  static boost::asio::thread_pool pool(1);
  // Creates the pool's timer machinery now rather than with the first command.
  static boost::asio::steady_timer warmUp(pool);
  return pool.get_executor();
}

}  // namespace

std::string iso8601UTC(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::shared_ptr<PageHub> PageHub::create(Options options) {
  return create(sharedTimerExecutor(), options);
}

std::shared_ptr<PageHub> PageHub::create(boost::asio::any_io_executor timerExecutor,
                                         Options options) {
  return std::shared_ptr<PageHub>(new PageHub(std::move(timerExecutor), options));
}

PageHub::PageHub(boost::asio::any_io_executor timerExecutor, Options options)
    : timerExecutor_(std::move(timerExecutor)), options_(options) {}

PageHub::Connection PageHub::connectFrom(const std::string& origin, const std::string& id,
                                         const std::string& url, const std::string& title,
                                         const std::string& userAgent, bool hidden,
                                         std::shared_ptr<PageSink> sink) {
  PageInfo info{id, url, title, userAgent, iso8601UTC(std::chrono::system_clock::now()), hidden};
  int64_t connection;
  {
    std::lock_guard guard(lock_);
    if (pages_.count(id) != 0) return Connection{0, Refusal::idInUse};
    if (!origin.empty()) {
      size_t& count = pagesPerOrigin_[origin];
      if (count >= options_.maxPagesPerOrigin) {
        if (count == 0) pagesPerOrigin_.erase(origin);
        return Connection{0, Refusal::tooManyPages};
      }
      ++count;
    }
    connection = ++sequence_;
    pages_.emplace(id, Page{info, connection, std::move(sink), origin});
    // Joined again: a later call that finds no page is no longer the user's doing.
    std::erase(userDisconnected_, id);
  }
  emit(PageEvent::Kind::connected, info);
  return Connection{connection, std::nullopt};
}

void PageHub::disconnect(const std::string& id, int64_t connection) {
  std::optional<PageInfo> removed;
  {
    std::lock_guard guard(lock_);
    auto it = pages_.find(id);
    if (it != pages_.end() && it->second.connection == connection) {
      removed = removeLocked(it).info;
    }
  }
  if (removed) emit(PageEvent::Kind::disconnected, *removed);
}

PageHub::Page PageHub::removeLocked(std::map<std::string, Page>::iterator it) {
  if (auto counted = pagesPerOrigin_.find(it->second.origin);
      counted != pagesPerOrigin_.end() && --counted->second == 0) {
    pagesPerOrigin_.erase(counted);
  }
  Page page = std::move(it->second);
  pages_.erase(it);
  return page;
}

bool PageHub::disconnectByUser(const std::string& id) {
  // No page has the empty id; it stands for every page in userDisconnect().
  return !id.empty() && userDisconnect(id, std::nullopt) != 0;
}

bool PageHub::disconnectByUser(const std::string& id, int64_t connection) {
  return !id.empty() && userDisconnect(id, connection) != 0;
}

size_t PageHub::disconnectAllByUser() { return userDisconnect("", std::nullopt); }

size_t PageHub::userDisconnect(const std::string& id, std::optional<int64_t> connection) {
  std::vector<Page> pages;
  std::vector<PendingCommands::Entry> ended;
  {
    std::lock_guard guard(lock_);
    takeForUserLocked(id, connection, pages, ended);
  }
  for (auto& entry : ended) {
    entry.resume(
        ProtocolError{ProtocolErrorCode::pageUnreachable, std::string(kUserDisconnectedError)});
  }
  for (Page& page : pages) {
    emit(PageEvent::Kind::disconnected, page.info);
    page.sink->disconnectedByUser();
  }
  return pages.size();
}

void PageHub::takeForUserLocked(const std::string& id, std::optional<int64_t> connection,
                                std::vector<Page>& pages,
                                std::vector<PendingCommands::Entry>& ended) {
  auto take = [&](std::map<std::string, Page>::iterator it) {
    const std::string pageID = it->first;
    pages.push_back(removeLocked(it));
    // Commands of the page's earlier connections too: none of them can be answered now.
    std::vector<PendingCommands::Entry> commands = pending_.takeForPage(pageID);
    std::move(commands.begin(), commands.end(), std::back_inserter(ended));
    std::erase(userDisconnected_, pageID);
    userDisconnected_.push_back(pageID);
    if (userDisconnected_.size() > kMaxRememberedDisconnects) userDisconnected_.pop_front();
  };
  if (id.empty()) {
    // Oldest connection first, so that the ids remembered last are those of the newest pages.
    std::vector<std::pair<int64_t, std::string>> order;
    for (const auto& [pageID, page] : pages_) order.emplace_back(page.connection, pageID);
    std::sort(order.begin(), order.end());
    for (const auto& [number, pageID] : order) take(pages_.find(pageID));
    return;
  }
  auto it = pages_.find(id);
  if (it == pages_.end() || (connection && it->second.connection != *connection)) return;
  take(it);
}

bool PageHub::userDisconnectedLocked(const std::string& id) const {
  return std::find(userDisconnected_.begin(), userDisconnected_.end(), id) !=
         userDisconnected_.end();
}

size_t PageHub::dropAll() {
  std::map<std::string, Page> dropped;
  std::vector<PendingCommands::Entry> ended;
  {
    // Pages and commands go in one step: a command sent after it can only reach a page that
    // joined with the new key.
    std::lock_guard guard(lock_);
    dropped.swap(pages_);
    ended = pending_.takeAll();
    pagesPerOrigin_.clear();
    userDisconnected_.clear();
  }
  for (auto& entry : ended) {
    entry.resume(ProtocolError{ProtocolErrorCode::pageUnreachable, std::string(kKeyResetError)});
  }
  for (auto& [id, page] : dropped) {
    emit(PageEvent::Kind::disconnected, page.info);
    page.sink->keyWasReset();
  }
  return dropped.size();
}

void PageHub::setHidden(const std::string& id, bool hidden) {
  std::optional<PageInfo> changed;
  {
    std::lock_guard guard(lock_);
    auto it = pages_.find(id);
    if (it != pages_.end() && it->second.info.hidden != hidden) {
      it->second.info = it->second.info.with(hidden);
      changed = it->second.info;
    }
  }
  if (changed) emit(hidden ? PageEvent::Kind::hidden : PageEvent::Kind::visible, *changed);
}

std::vector<PageInfo> PageHub::list() const {
  std::vector<std::pair<int64_t, const PageInfo*>> order;
  std::vector<PageInfo> infos;
  std::lock_guard guard(lock_);
  order.reserve(pages_.size());
  for (const auto& [id, page] : pages_) order.emplace_back(page.connection, &page.info);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  infos.reserve(order.size());
  for (const auto& entry : order) infos.push_back(*entry.second);
  return infos;
}

void PageHub::run(std::optional<std::string> page, std::string code,
                  std::chrono::duration<double> timeout, Resume resume) {
  runWithView(std::move(page), std::move(code), timeout,
              [resume = std::move(resume)](OutcomeView outcome) {
                if (outcome.ok()) {
                  resume(std::string(outcome.value()));
                } else {
                  resume(outcome.error());
                }
              });
}

void PageHub::runWithView(std::optional<std::string> page, std::string code,
                          std::chrono::duration<double> timeout, ResumeView resume) {
  std::shared_ptr<PageSink> sink;
  Target target;
  std::string commandID;
  size_t pageCount;
  bool userDisconnected = false;
  // Drawn outside the lock: it asks the system for random bytes.
  const std::string secret = randomBase64URL(kCommandSecretBytes);
  {
    std::lock_guard guard(lock_);
    auto it = page ? pages_.find(*page) : pages_.size() == 1 ? pages_.begin() : pages_.end();
    if (it != pages_.end()) {
      sink = it->second.sink;
      target = Target{it->first, it->second.connection};
    }
    commandID = "c" + std::to_string(++sequence_) + "-" + secret;
    pageCount = pages_.size();
    if (sink) pending_.add(commandID, {std::move(target), std::move(resume)});
    userDisconnected = !sink && page && userDisconnectedLocked(*page);
  }
  if (!sink) {
    if (userDisconnected) {
      resume(ProtocolError{ProtocolErrorCode::pageUnreachable,
                           "the user disconnected page " + *page +
                               " in Nimbrel; it joins again when the user pastes the snippet or "
                               "clicks the bookmark in that tab"});
    } else if (!page && pageCount > 1) {
      resume(ProtocolError{ProtocolErrorCode::severalPages,
                           "several pages connected; pass page (see list_pages)"});
    } else {
      resume(ProtocolError{ProtocolErrorCode::noPage, "no such page connected (see list_pages)"});
    }
    return;
  }
  if (sink->send(commandID, code)) {
    armTimer(commandID, timeout);
    return;
  }
  if (std::optional<PendingCommands::Entry> entry = take(commandID)) {
    entry->resume(ProtocolError{ProtocolErrorCode::pageUnreachable, "page did not take the command"});
  }
}

void PageHub::armTimer(const std::string& commandID, std::chrono::duration<double> timeout) {
  auto timer = std::make_shared<boost::asio::steady_timer>(timerExecutor_, timerWait(timeout));
  std::weak_ptr<PageHub> weak = weak_from_this();
  timer->async_wait([timer, weak, commandID, timeout](const boost::system::error_code& ec) {
    if (ec) return;  // the executor is shutting down
    auto hub = weak.lock();
    if (!hub) return;
    if (std::optional<PendingCommands::Entry> entry = hub->take(commandID)) {
      entry->resume(ProtocolError{ProtocolErrorCode::timedOut,
                                  "timed out after " + describe(timeout.count()) +
                                      " (a navigation or reload drops pending commands)"});
    }
  });
}

void PageHub::deliver(const std::string& commandID, bool ok,
                      std::optional<std::string_view> valueJSON, std::optional<std::string> error) {
  std::optional<PendingCommands::Entry> entry = take(commandID);
  if (!entry) return;
  if (ok) {
    entry->resume(valueJSON.value_or("null"));
  } else {
    entry->resume(ProtocolError{
        ProtocolErrorCode::pageError,
        error ? std::move(*error) : std::string("The page reported an error without a message")});
  }
}

std::optional<PendingCommands::Entry> PageHub::take(const std::string& commandID) {
  std::lock_guard guard(lock_);
  return pending_.take(commandID);
}

bool PageHub::isPending(const std::string& commandID) const {
  std::lock_guard guard(lock_);
  return pending_.target(commandID) != nullptr;
}

std::optional<PageHub::Target> PageHub::pendingTarget(const std::string& commandID) const {
  std::lock_guard guard(lock_);
  const Target* target = pending_.target(commandID);
  if (target == nullptr) return std::nullopt;
  return *target;
}

std::optional<PageInfo> PageHub::page(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return std::nullopt;
  return it->second.info;
}

void PageHub::emit(PageEvent::Kind kind, const PageInfo& info) {
  if (onEvent) onEvent(PageEvent{kind, info});
}

std::string PageHub::describe(double seconds) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds) + "s";
  return std::string(buf, end) + "s";
}

}  // namespace nimbrel
