// The buffer a WebSocket session reads its page's messages into, and the bounds on it.
//
// The buffer is kept from message to message, so that a page that sends many messages, large
// ones included, does not make it grow and shrink for each one; it gives its memory back once a
// whole ping interval passed without a byte. What it has taken from the heap counts against the
// listener's byte budget for as long as it is kept. A message above the ceiling, or one whose
// growth the budget refuses, is reported by checkRead() and left in place, so that its start can
// still be read.
//
// A read between messages waits in a small head of its own, not in the kept memory: the session
// always has a read under way, and the memory can only be given back while no read points into
// it. Reads go through prepare() and commit(): the first piece of a message lands in the head and
// is moved into the kept memory; the rest is read straight into it, sized to the frame's payload.
//
// A registered page is not dropped because others hold the budget: the waiting form of
// checkRead() keeps a message that does not fit yet, retries on a short timer, and only refuses
// it once the budget's pageWait() has passed. Meanwhile the budget refuses newcomers, and pages
// that finish a message give their buffers back at once instead of keeping them, so the bytes
// that others give back come to the waiting page.
//
// Not thread-safe: its session uses it from one thread at a time (the loop thread, or the pool
// thread that reads a large message away). Waiting runs on the loop thread.
#ifndef NIMBREL_BROWSER_BASE_MESSAGE_BUFFER_H_
#define NIMBREL_BROWSER_BASE_MESSAGE_BUFFER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "browser/base/connection_limits.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

class MessageBuffer {
 public:
  // How often a waiting message asks the budget again.
  static constexpr std::chrono::milliseconds kRetryEvery{20};
  // The head that a read between messages waits in.
  static constexpr size_t kHeadBytes = 4096;

  // Messages above `maxBytes` are refused; a null `budget` bounds nothing.
  MessageBuffer(size_t maxBytes, std::shared_ptr<ByteBudget> budget);
  ~MessageBuffer() { stopWaiting(); }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // What the next read may fill: the head when no message is under way, else room in the kept
  // memory for up to `hint` bytes (the rest of the frame), never more than one byte past the
  // ceiling. Then commit() what was read; nothing else may touch the buffer in between.
  boost::asio::mutable_buffer prepare(size_t hint);
  void commit(size_t bytes);
  // The kept memory itself (for the handshake's reads and tests).
  boost::beast::flat_buffer& buffer() { return buffer_; }

  // Takes note of bytes just read. Fails when the message may not go on, with the result error
  // to refuse it with (resultTooLarge() or resultRefusedBusy()).
  Status checkRead();
  // As checkRead(), but a message that only the budget refuses waits for room rather than being
  // refused at once: `then` gets the outcome, at once when there is no need to wait, else later
  // on `io`'s thread; kResultRefusedBusy only once the budget's pageWait() has passed. No read
  // may start while it waits, and the buffer must outlive the wait (a `then` that holds its
  // owner sees to that). Loop thread only.
  void checkRead(boost::asio::io_context& io, std::function<void(const Status& read)> then);
  // Whether a message waits for room (no read is under way meanwhile).
  bool waiting() const { return waiting_; }
  // Ends a wait without calling its `then` (the session is ending). Loop thread only.
  void cancelWait();

  // The message read so far.
  std::string_view text() const;
  size_t size() const { return buffer_.size(); }

  // Drops the message and keeps the memory for the next one, unless a page waits for room in the
  // budget: then it is given back. Only while no read into the kept memory is under way.
  void clear();
  // Drops the message and the memory, and gives its bytes back to the budget. Ends a wait.
  void release();

  // One ping interval has passed. Unless `busy` (the message is being read elsewhere), a buffer
  // that took nothing since the last turn and holds no message gives its memory back. Safe while
  // a read made by prepare() waits: with no message under way, that read waits in the head.
  void idleTurn(bool busy);

 private:
  // Asks the budget again after kRetryEvery, until `deadline`.
  void retry(std::chrono::steady_clock::time_point deadline,
             std::function<void(const Status& read)> then);
  void stopWaiting();

  const size_t maxBytes_;
  boost::beast::flat_buffer buffer_;
  std::array<char, kHeadBytes> head_;
  bool inHead_ = false;    // the last prepare() gave the head
  ByteBudget::Hold held_;  // what buffer_ has taken from the heap
  bool received_ = false;  // bytes arrived since the last idle turn
  // Loop thread only.
  std::optional<boost::asio::steady_timer> retryTimer_;  // made on the first wait
  bool waiting_ = false;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_BASE_MESSAGE_BUFFER_H_
