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
  // The single thread also runs the resumes of timed-out commands, so a resume that blocks delays
  // the other timeouts that use this pool.
  static boost::asio::thread_pool pool(1);
  // Creates the pool's timer machinery now rather than with the first command.
  static boost::asio::steady_timer warmUp(pool);
  return pool.get_executor();
}

// Why a command found no page to go to.
ProtocolError noPageError(const std::optional<std::string>& page, size_t pageCount,
                          bool userDisconnected) {
  if (userDisconnected) {
    return {ProtocolErrorCode::pageUnreachable,
            "the user disconnected page " + *page +
                " in Nimbrel; it joins again when the user pastes the snippet or "
                "clicks the bookmark in that tab"};
  }
  if (!page && pageCount > 1) {
    return {ProtocolErrorCode::severalPages, "several pages connected; pass page (see list_pages)"};
  }
  return {ProtocolErrorCode::noPage, "no such page connected (see list_pages)"};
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

// Gives the shortest exact decimal form without an exponent: 1.5 becomes "1.5s" and 30.0 becomes
// "30s". A double can need over 300 digits in this form, hence the large buffer.
std::string secondsText(double seconds) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds) + "s";
  return std::string(buf, end) + "s";
}

std::shared_ptr<PageHub> PageHub::create(Options options) {
  return create(sharedTimerExecutor(), options);
}

std::shared_ptr<PageHub> PageHub::create(boost::asio::any_io_executor timerExecutor,
                                         Options options) {
  return std::shared_ptr<PageHub>(new PageHub(std::move(timerExecutor), options));
}

PageHub::PageHub(boost::asio::any_io_executor timerExecutor, Options options)
    : timerExecutor_(std::move(timerExecutor)),
      options_(options),
      pages_(options.maxPagesPerOrigin, options.maxPages) {}

PageHub::Connection PageHub::connectFrom(const std::string& origin, PageInfo info,
                                         std::shared_ptr<PageSink> sink) {
  info.connected = iso8601UTC(std::chrono::system_clock::now());
  int64_t connection;
  {
    std::lock_guard guard(lock_);
    connection = sequence_ + 1;
    if (std::optional<Refusal> refusal = pages_.add({info, connection, std::move(sink), origin})) {
      return Connection{0, *refusal};
    }
    sequence_ = connection;
  }
  emit(PageEvent::Kind::connected, info);
  return Connection{connection, std::nullopt};
}

void PageHub::disconnect(const std::string& id, int64_t connection) {
  std::optional<PageTable::Page> removed;
  {
    std::lock_guard guard(lock_);
    // Commands sent to the page stay pending here: they end by an answer, by their timer, or by a
    // later userDisconnect or dropAll.
    removed = pages_.remove(id, connection);
  }
  if (removed) emit(PageEvent::Kind::disconnected, removed->info);
}

bool PageHub::disconnectByUser(const std::string& id) {
  return userDisconnect(id, std::nullopt) != 0;
}

bool PageHub::disconnectByUser(const std::string& id, int64_t connection) {
  return userDisconnect(id, connection) != 0;
}

size_t PageHub::disconnectAllByUser() { return userDisconnect(std::nullopt, std::nullopt); }

// Without an id, takes out all pages; with one, at most that page. Pages and their commands leave
// the tables under one lock, so a racing answer or timer finds no entry and cannot resume a
// command twice.
size_t PageHub::userDisconnect(const std::optional<std::string>& id,
                               std::optional<int64_t> connection) {
  std::vector<PageTable::Page> pages;
  std::vector<PendingCommands::Entry> ended;
  {
    std::lock_guard guard(lock_);
    if (!id) {
      // Oldest connection first, so that the ids remembered last are those of the newest pages.
      pages = pages_.removeAll();
    } else if (std::optional<PageTable::Page> page = pages_.remove(*id, connection)) {
      pages.push_back(std::move(*page));
    }
    for (const PageTable::Page& page : pages) {
      // Commands of the page's earlier connections too: none of them can be answered now.
      std::vector<PendingCommands::Entry> commands = pending_.takeForPage(page.info.id);
      std::move(commands.begin(), commands.end(), std::back_inserter(ended));
      pages_.rememberUserDisconnected(page.info.id);
    }
  }
  for (auto& entry : ended) {
    entry.resume(
        ProtocolError{ProtocolErrorCode::pageUnreachable, std::string(kUserDisconnectedError)});
  }
  for (PageTable::Page& page : pages) {
    emit(PageEvent::Kind::disconnected, page.info);
    page.sink->disconnectedByUser();
  }
  return pages.size();
}

size_t PageHub::dropAll() {
  std::vector<PageTable::Page> dropped;
  std::vector<PendingCommands::Entry> ended;
  {
    // Pages and commands go in one step: a command sent after it can only reach a page that
    // joined with the new key.
    std::lock_guard guard(lock_);
    dropped = pages_.removeAll();
    ended = pending_.takeAll();
    // Forgetting these ids makes a later command to one of them fail with noPage rather than with
    // the text about a user's disconnect.
    pages_.forgetUserDisconnected();
  }
  for (auto& entry : ended) {
    entry.resume(ProtocolError{ProtocolErrorCode::pageUnreachable, std::string(kKeyResetError)});
  }
  for (PageTable::Page& page : dropped) {
    emit(PageEvent::Kind::disconnected, page.info);
    page.sink->keyWasReset();
  }
  return dropped.size();
}

void PageHub::relocate(const Target& carrier, std::string url, std::string title) {
  std::optional<PageInfo> changed;
  {
    std::lock_guard guard(lock_);
    PageTable::Page* page = pages_.find(carrier.page);
    if (page && page->connection == carrier.connection && page->info.joined == kJoinedByExtension &&
        (page->info.url != url || page->info.title != title)) {
      page->info.url = std::move(url);
      page->info.title = std::move(title);
      changed = page->info;
    }
  }
  if (changed) emit(PageEvent::Kind::moved, *changed);
}

void PageHub::setHidden(const std::string& id, bool hidden) {
  std::optional<PageInfo> changed;
  {
    std::lock_guard guard(lock_);
    PageTable::Page* page = pages_.find(id);
    if (page && page->info.hidden != hidden) {
      page->info = page->info.with(hidden);
      changed = page->info;
    }
  }
  if (changed) emit(hidden ? PageEvent::Kind::hidden : PageEvent::Kind::visible, *changed);
}

std::vector<PageInfo> PageHub::list() const {
  std::vector<PageInfo> infos;
  std::lock_guard guard(lock_);
  const std::vector<const PageTable::Page*> order = pages_.inOrder();
  infos.reserve(order.size());
  for (const PageTable::Page* page : order) infos.push_back(page->info);
  return infos;
}

void PageHub::run(std::optional<std::string> page, std::string code,
                  std::chrono::duration<double> timeout, Resume resume) {
  // The conversion happens inside the callback because the view rests on text that deliver only
  // borrows from its caller.
  runWithView(std::move(page), std::move(code), timeout,
              [resume = std::move(resume)](OutcomeView outcome) {
                if (outcome.ok()) {
                  resume(outcome.value().json());
                } else {
                  resume(outcome.error());
                }
              });
}

void PageHub::runCommand(std::optional<std::string> page, PageCommand command,
                         std::chrono::duration<double> timeout, ResumeView resume) {
  std::shared_ptr<PageSink> sink;
  Target target;
  std::string commandID;
  size_t pageCount;
  bool userDisconnected = false;
  std::optional<ProtocolError> unfit;
  // Drawn outside the lock: it asks the system for random bytes.
  const std::string secret = randomBase64URL(kCommandSecretBytes);
  {
    std::lock_guard guard(lock_);
    PageTable::Page* found = page ? pages_.find(*page) : pages_.only();
    // Fitted under the lock, to the very page the command goes to.
    if (found && command.op != PageCommand::Op::eval) {
      Result<PageCommand> fitted = fitToPage(std::move(command), found->info);
      if (fitted.ok()) {
        command = std::move(fitted.value());
      } else {
        unfit = fitted.error();
      }
    }
    if (found && !unfit) {
      sink = found->sink;
      target = Target{found->info.id, found->connection};
    }
    commandID = "c" + std::to_string(++sequence_) + "-" + secret;
    pageCount = pages_.size();
    if (sink) pending_.add(commandID, {std::move(target), std::move(resume)});
    userDisconnected = !found && page && pages_.userDisconnected(*page);
  }
  if (unfit) {
    resume(std::move(*unfit));
    return;
  }
  if (!sink) {
    resume(noPageError(page, pageCount, userDisconnected));
    return;
  }
  if (sink->sendCommand(commandID, command)) {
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
  // The handler holds the timer, which would otherwise be destroyed on return and cancel the wait.
  // It holds the hub only weakly, so a long timeout does not keep a dropped hub alive. An answered
  // command does not cancel its timer; it runs out and finds no entry.
  timer->async_wait([timer, weak, commandID, timeout](const boost::system::error_code& ec) {
    if (ec) return;  // the executor is shutting down
    auto hub = weak.lock();
    if (!hub) return;
    if (std::optional<PendingCommands::Entry> entry = hub->take(commandID)) {
      entry->resume(ProtocolError{ProtocolErrorCode::timedOut,
                                  "timed out after " + secondsText(timeout.count()) +
                                      " (a navigation or reload drops pending commands)"});
    }
  });
}

void PageHub::deliver(const Target& carrier, const std::string& commandID, OutcomeView outcome) {
  if (std::optional<PendingCommands::Entry> entry = take(commandID, &carrier)) {
    entry->resume(std::move(outcome));
  }
}

std::optional<PendingCommands::Entry> PageHub::take(const std::string& commandID,
                                                    const Target* carrier) {
  std::lock_guard guard(lock_);
  return pending_.take(commandID, carrier);
}

bool PageHub::isPending(const std::string& commandID) const {
  std::lock_guard guard(lock_);
  return pending_.target(commandID) != nullptr;
}

std::optional<PageHub::Target> PageHub::pendingTarget(const std::string& commandID) const {
  std::lock_guard guard(lock_);
  const Target* target = pending_.target(commandID);
  if (target == nullptr) return std::nullopt;
  // Returned as a copy, since the pointer is good only while the lock is held.
  return *target;
}

std::optional<PageInfo> PageHub::page(const std::string& id) const {
  std::lock_guard guard(lock_);
  const PageTable::Page* found = pages_.find(id);
  if (!found) return std::nullopt;
  return found->info;
}

void PageHub::emit(PageEvent::Kind kind, const PageInfo& info) {
  // onEvent is optional and is read without the lock, so set it before other threads use the hub.
  // The handler runs on the thread that made the change.
  if (onEvent) onEvent(PageEvent{kind, info});
}

}  // namespace nimbrel
