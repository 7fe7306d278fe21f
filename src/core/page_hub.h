// The registry of connected browser pages and of the commands on their way to them.
//
// The browser listener reports connects, disconnects, visibility changes and results; the request
// handler lists pages and runs code. A command waits without holding a thread and is resumed
// exactly once: by the page's result, by its sink's refusal, or by its timer. Thread-safe: one
// mutex guards the maps and the counter and is never held while calling out.
#ifndef NIMBREL_CORE_PAGE_HUB_H_
#define NIMBREL_CORE_PAGE_HUB_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/page_commands.h"
#include "core/page_table.h"
#include "core/pending_commands.h"
#include "protocol/page_info.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

// Where the hub pushes a page's commands. Implemented by the listener's page streams.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // Takes command `commandID` with its `code` for delivery; the sink writes the page's message.
  // False when the channel is already closed. Must not block for long: the hub calls it on the
  // requesting thread.
  virtual bool send(std::string_view commandID, std::string_view code) = 0;
  // The same for any command. By default an eval goes to send(), and other commands are refused:
  // a sink that can carry them says so by writing its own.
  virtual bool sendCommand(std::string_view commandID, const PageCommand& command) {
    return command.op == PageCommand::Op::eval && send(commandID, command.code);
  }
  // The page key was reset and the hub has already let go of this page: tell the page it must
  // join again with the new key, then close. Takes nothing more afterwards. Any thread; must not
  // block.
  virtual void keyWasReset() {}
  // The user disconnected this page in the app and the hub has already let go of it: tell the
  // page not to come back by itself, then close. Takes nothing more afterwards. Any thread; must
  // not block.
  virtual void disconnectedByUser() {}
};

struct PageEvent {
  // moved: a page joined by the extension is at another address or title (it navigated).
  enum class Kind { connected, disconnected, hidden, visible, moved };
  Kind kind;
  PageInfo info;
  bool operator==(const PageEvent&) const = default;
};

struct PageHubOptions {
  static constexpr size_t kDefaultMaxPagesPerOrigin = 64;
  // Pages of one origin registered at once. One more is refused (see PageHub::connectFrom); no
  // page is ever dropped to make room.
  size_t maxPagesPerOrigin = kDefaultMaxPagesPerOrigin;
  // Pages registered at once in all (the browser listener keeps part of its connections from
  // pages; see ConnectionLimitSettings::maxPages()).
  size_t maxPages = 1792;
};

class PageHub : public std::enable_shared_from_this<PageHub> {
 public:
  static constexpr size_t kCommandSecretBytes = 12;  // 96 bits
  using Options = PageHubOptions;

  // What a command ends with: the result's JSON text, or a failure.
  using Outcome = Result<std::string>;
  using Resume = std::function<void(Outcome)>;
  // The same with the text as a view, valid only during the call: a large value goes from the
  // buffer its message was read into straight to whoever writes it on, without a copy between.
  using ValueView = PendingCommands::ValueView;
  // Where a pending command went: the page and the connection that carried it.
  using Target = PendingCommands::Target;
  using OutcomeView = PendingCommands::OutcomeView;
  using ResumeView = PendingCommands::ResumeView;

  // Timers fire on `timerExecutor`; by default a process-wide background thread.
  static std::shared_ptr<PageHub> create(Options options = {});
  static std::shared_ptr<PageHub> create(boost::asio::any_io_executor timerExecutor,
                                         Options options = {});

  PageHub(const PageHub&) = delete;
  PageHub& operator=(const PageHub&) = delete;

  // Why connectFrom() registered nothing: idInUse, another connection holds the id;
  // tooManyPages, the page's origin has maxPagesPerOrigin() pages already; full, the hub holds
  // maxPages() pages in all.
  using Refusal = PageTable::Refusal;
  // A new connection's number (from 1 on), or 0 and why there is none.
  struct Connection {
    int64_t number = 0;
    std::optional<Refusal> refusal;
    bool operator==(const Connection&) const = default;
  };

  // Registers a new connection of `page` (its id, address, title, user agent and visibility; the
  // hub stamps when it connected), a page of `origin` (the Origin its browser sent), sending
  // `connected`. A live page keeps its id: while `id` is registered, another connection
  // cannot take it (idInUse; a page that reloads has lost its old connection first, and so keeps
  // its id). An origin holds at most maxPagesPerOrigin() pages (tooManyPages), and the
  // pages of no origin (programs that hold the key) count as one origin; the hub holds at most
  // maxPages() in all (full).
  // A refusal changes nothing.
  Connection connectFrom(const std::string& origin, PageInfo page, std::shared_ptr<PageSink> sink);
  // The same for a page of no origin, given by its parts: the connection's number, or 0 when
  // refused.
  int64_t connect(const std::string& id, const std::string& url, const std::string& title,
                  const std::string& userAgent, bool hidden, std::shared_ptr<PageSink> sink) {
    PageInfo page{.id = id, .url = url, .title = title, .userAgent = userAgent,
                  .connected = {}, .hidden = hidden, .joined = {}};
    return connectFrom("", std::move(page), std::move(sink)).number;
  }

  size_t maxPagesPerOrigin() const { return options_.maxPagesPerOrigin; }
  size_t maxPages() const { return options_.maxPages; }

  // Removes the page if `connection` is still its current connection; sends `disconnected`.
  void disconnect(const std::string& id, int64_t connection);

  // The text that commands still waiting end with when the page key is reset.
  static constexpr std::string_view kKeyResetError =
      "the user reset the page key; the page must join again";

  // The page key was reset: removes every page at once (sending `disconnected` for each), ends
  // every waiting command with pageUnreachable kKeyResetError (no page that joined with the old
  // key may answer any more), then tells each removed page's sink keyWasReset(). Forgets which
  // pages the user disconnected: their ids belong to the old key. A page that joins after this
  // call keeps its place. Returns how many pages were removed.
  size_t dropAll();

  // The text that commands still waiting for a page end with when the user disconnects it.
  static constexpr std::string_view kUserDisconnectedError =
      "the user disconnected this page in Nimbrel";
  // How many ids of pages the user disconnected are remembered; the oldest goes first.
  static constexpr size_t kMaxRememberedDisconnects = PageTable::kMaxRememberedDisconnects;

  // The user disconnected page `id` (in the app's menu, or on the page itself): removes it
  // (sending `disconnected`), ends the commands still waiting for it with pageUnreachable
  // kUserDisconnectedError, remembers the id until a page joins with it again (see run()), then
  // tells the page's sink disconnectedByUser(). False, and nothing changed, when no page holds
  // `id`.
  bool disconnectByUser(const std::string& id);
  // The same, only while `connection` is the page's current connection: a page that says
  // goodbye speaks for its own connection alone.
  bool disconnectByUser(const std::string& id, int64_t connection);
  // disconnectByUser() for every page at once. Returns how many pages were removed.
  size_t disconnectAllByUser();

  // Records a visibility change; sends `hidden` or `visible` only when the state changed.
  void setHidden(const std::string& id, bool hidden);

  // Records where a page joined by the browser extension is now, `url` and `title` kept within
  // the bounds of a registration, and sends `moved` when either changed. Only such a page moves,
  // and only on the connection `carrier` that holds it: a page joined by the snippet or the
  // bookmark is listed at the address its browser vouched for, which its own word cannot change.
  void relocate(const Target& carrier, std::string url, std::string title);

  // The connected pages, oldest current connection first.
  std::vector<PageInfo> list() const;

  // Runs `code` in the page `page` (or the only page when absent) and calls `resume` exactly
  // once with the outcome, on whichever thread ends the command. A page the user disconnected,
  // while no page holds its id, fails with pageUnreachable and a text that says so. A command
  // without a result ends after `timeout` (cut by timerWait(): a huge one waits about a century,
  // a negative one ends at once). The command's id is "c" and a number, then "-" and kCommandSecretBytes random
  // bytes in base64url: no page can guess the id of a command sent to another.
  void run(std::optional<std::string> page, std::string code, std::chrono::duration<double> timeout,
           Resume resume);
  // The same with `timeoutSeconds` as a plain number, as tests and benchmarks write it.
  void run(std::optional<std::string> page, std::string code, double timeoutSeconds,
           Resume resume) {
    run(std::move(page), std::move(code), std::chrono::duration<double>(timeoutSeconds),
        std::move(resume));
  }
  // The same, resumed with the value's text as a view (see OutcomeView).
  void runWithView(std::optional<std::string> page, std::string code,
                   std::chrono::duration<double> timeout, ResumeView resume) {
    runCommand(std::move(page), PageCommand::eval(std::move(code)), timeout, std::move(resume));
  }
  // The same for any command, made by fitToPage() into what the chosen page can carry out, at
  // the moment it is chosen: a command it cannot carry out ends at once with fitToPage()'s
  // failure, and nothing reaches the page.
  void runCommand(std::optional<std::string> page, PageCommand command,
                  std::chrono::duration<double> timeout, ResumeView resume);

  // A page's outcome for `commandID`: its value, or the error that ends the command. Taken only
  // from `carrier`, the page and the connection the command went down, so that a page answers
  // its own commands alone; unknown, late and repeated outcomes, and those from elsewhere, are
  // ignored. A value's text has been read as one well-formed JSON value, or is a string sent as
  // itself (ValueView::isString), valid UTF-8 either way; it is handed on during this call, not
  // kept. One look under the hub's lock decides it.
  void deliver(const Target& carrier, const std::string& commandID, OutcomeView outcome);

  // The error a page's result ends its command with: a page error saying `message`.
  static ProtocolError pageError(std::string message) {
    return ProtocolError{ProtocolErrorCode::pageError, std::move(message)};
  }

  // The observer of page changes. Set once, before any page connects; called synchronously on
  // the thread that made the change, never under the hub's lock.
  std::function<void(const PageEvent&)> onEvent;

  // True while `commandID` waits for its outcome (for tests).
  bool isPending(const std::string& commandID) const;
  // Where a pending command went, if it still waits.
  std::optional<Target> pendingTarget(const std::string& commandID) const;
  // The info of the connected page `id`, if any.
  std::optional<PageInfo> page(const std::string& id) const;

 private:
  PageHub(boost::asio::any_io_executor timerExecutor, Options options);

  void emit(PageEvent::Kind kind, const PageInfo& info);
  // Removes page `id` (only while `connection` is its current one, when given; every page when
  // `id` is absent), remembers the ids as the user's doing, ends their commands, then tells the
  // observer and each page's sink. Returns how many pages were removed.
  size_t userDisconnect(const std::optional<std::string>& id, std::optional<int64_t> connection);
  // Removes and returns the pending entry for `commandID`, if it is still there (and went down
  // `carrier`, when one is given).
  std::optional<PendingCommands::Entry> take(const std::string& commandID,
                                             const Target* carrier = nullptr);
  void armTimer(const std::string& commandID, std::chrono::duration<double> timeout);

  boost::asio::any_io_executor timerExecutor_;
  const Options options_;
  mutable std::mutex lock_;
  PageTable pages_;
  PendingCommands pending_;
  int64_t sequence_ = 0;
};

// The UTC time `t` as "YYYY-MM-DDThh:mm:ssZ".
std::string iso8601UTC(std::chrono::system_clock::time_point t);

// "30s", "1.5s", "0.001s": the shortest decimal that reads back, no exponent, then "s".
std::string secondsText(double seconds);

}  // namespace nimbrel

#endif  // NIMBREL_CORE_PAGE_HUB_H_
