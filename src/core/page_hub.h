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
};

struct PageEvent {
  enum class Kind { connected, disconnected, hidden, visible };
  Kind kind;
  PageInfo info;
  bool operator==(const PageEvent&) const = default;
};

class PageHub : public std::enable_shared_from_this<PageHub> {
 public:
  static constexpr size_t kCommandSecretBytes = 12;  // 96 bits

  // What a command ends with: the result's JSON text, or a failure.
  using Outcome = Result<std::string>;
  using Resume = std::function<void(Outcome)>;
  // The same with the text as a view, valid only during the call: a large value goes from the
  // buffer its message was read into straight to whoever writes it on, without a copy between.
  using OutcomeView = PendingCommands::OutcomeView;
  using ResumeView = PendingCommands::ResumeView;

  // Timers fire on `timerExecutor`; by default a process-wide background thread.
  static std::shared_ptr<PageHub> create();
  static std::shared_ptr<PageHub> create(boost::asio::any_io_executor timerExecutor);

  PageHub(const PageHub&) = delete;
  PageHub& operator=(const PageHub&) = delete;

  // Registers a page's new connection and returns the connection's number (from 1 on), sending
  // `connected`. A live page keeps its id: while `id` is registered, another connection cannot
  // take it, and the answer is 0 with nothing changed. (A page that reloads has lost its old
  // connection first, and so keeps its id.)
  int64_t connect(const std::string& id, const std::string& url, const std::string& title,
                  const std::string& userAgent, bool hidden, std::shared_ptr<PageSink> sink);

  // Removes the page if `connection` is still its current connection; sends `disconnected`.
  void disconnect(const std::string& id, int64_t connection);

  // Records a visibility change; sends `hidden` or `visible` only when the state changed.
  void setHidden(const std::string& id, bool hidden);

  // The connected pages, oldest current connection first.
  std::vector<PageInfo> list() const;

  // Runs `code` in the page `page` (or the only page when absent) and calls `resume` exactly
  // once with the outcome, on whichever thread ends the command. A command without a result
  // ends after `timeout` (cut by timerWait(): a huge one waits about a century, a negative one
  // ends at once). The command's id is "c" and a number, then "-" and kCommandSecretBytes random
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
                   std::chrono::duration<double> timeout, ResumeView resume);

  // A page's result for `commandID`. Unknown, late and repeated results are ignored. The value's
  // text has been read as one well-formed JSON value (valid UTF-8 included); it is handed on
  // during this call, not kept.
  void deliver(const std::string& commandID, bool ok, std::optional<std::string_view> valueJSON,
               std::optional<std::string> error);

  // The observer of page changes. Set once, before any page connects; called synchronously on
  // the thread that made the change, never under the hub's lock.
  std::function<void(const PageEvent&)> onEvent;

  // Where a pending command went: the page and the connection that carried it.
  using Target = PendingCommands::Target;

  // True while `commandID` waits for its outcome (for the listener's origin check and tests).
  bool isPending(const std::string& commandID) const;
  // Where a pending command went, if it still waits.
  std::optional<Target> pendingTarget(const std::string& commandID) const;
  // The info of the connected page `id`, if any.
  std::optional<PageInfo> page(const std::string& id) const;

  // "30s", "1.5s", "0.001s": the shortest decimal that reads back, no exponent, then "s".
  static std::string describe(double seconds);

 private:
  explicit PageHub(boost::asio::any_io_executor timerExecutor);

  struct Page {
    PageInfo info;
    int64_t connection;
    std::shared_ptr<PageSink> sink;
  };

  void emit(PageEvent::Kind kind, const PageInfo& info);
  // Removes and returns the pending entry for `commandID`, if it is still there.
  std::optional<PendingCommands::Entry> take(const std::string& commandID);
  void armTimer(const std::string& commandID, std::chrono::duration<double> timeout);

  boost::asio::any_io_executor timerExecutor_;
  mutable std::mutex lock_;
  std::map<std::string, Page> pages_;
  PendingCommands pending_;
  int64_t sequence_ = 0;
};

// The UTC time `t` as "YYYY-MM-DDThh:mm:ssZ".
std::string iso8601UTC(std::chrono::system_clock::time_point t);

}  // namespace nimbrel

#endif  // NIMBREL_CORE_PAGE_HUB_H_
