// The buffer a WebSocket session reads its page's messages into, and the bounds on it.
//
// The buffer is kept from message to message, so that a page that sends large results does not
// make it grow and shrink for each one. What it has taken from the heap counts against the
// listener's byte budget for as long as it is kept, and it is given back once the page has sent
// nothing for a whole ping interval. A message above the ceiling, or one whose growth the budget
// refuses, is reported by checkRead() and left in place, so that its start can still be read.
//
// Not thread-safe: its session uses it from one thread at a time (the loop thread, or the pool
// thread that reads a large message away).
#ifndef NIMBREL_BROWSER_MESSAGE_BUFFER_H_
#define NIMBREL_BROWSER_MESSAGE_BUFFER_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "browser/connection_limits.h"

namespace nimbrel {

class MessageBuffer {
 public:
  // Messages above `maxBytes` are refused; a null `budget` bounds nothing.
  MessageBuffer(size_t maxBytes, std::shared_ptr<ByteBudget> budget);
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // What reads append to.
  boost::beast::flat_buffer& buffer() { return buffer_; }

  // Takes note of bytes just read. Empty when the message may go on; otherwise the result error
  // to refuse it with (kResultTooLarge or kResultRefusedBusy).
  std::string_view checkRead();

  // The message read so far.
  std::string_view text() const;
  size_t size() const { return buffer_.size(); }

  // Drops the message and keeps the memory for the next one.
  void clear() { buffer_.clear(); }
  // Drops the message and the memory, and gives its bytes back to the budget.
  void release();

  // One ping interval has passed. Unless `busy` (the message is being read elsewhere), a buffer
  // that took nothing since the last turn and holds no message gives its memory back.
  void idleTurn(bool busy);

 private:
  const size_t maxBytes_;
  boost::beast::flat_buffer buffer_;
  ByteBudget::Hold held_;  // what buffer_ has taken from the heap
  bool received_ = false;  // bytes arrived since the last idle turn
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_MESSAGE_BUFFER_H_
