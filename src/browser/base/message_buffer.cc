/*
 * Gathers a message piece by piece and charges the heap it occupies to a shared budget. Each read
 * is a prepare() and commit() pair tied together by inHead_, then a checkRead(), which tests size
 * before budget. When only the budget refuses, the waiting form chains one-shot timers; waiting_
 * then stands for one open beginWait(), which stopWaiting() closes once.
 */
#include "browser/base/message_buffer.h"

#include <algorithm>

#include "browser/base/limits.h"

namespace nimbrel {

MessageBuffer::MessageBuffer(size_t maxBytes, std::shared_ptr<ByteBudget> budget)
    : maxBytes_(maxBytes), held_(std::move(budget), ByteBudget::Taker::page) {}

boost::asio::mutable_buffer MessageBuffer::prepare(size_t hint) {
  inHead_ = buffer_.size() == 0;
  if (inHead_) return boost::asio::buffer(head_);
  // With a ceiling of 100000 and 4096 bytes held, room is 95905. The min() stops the subtraction
  // from wrapping once the ceiling is passed; room is then 1.
  const size_t room = maxBytes_ + 1 - std::min(buffer_.size(), maxBytes_);
  return buffer_.prepare(std::clamp<size_t>(hint, 1, room));
}

void MessageBuffer::commit(size_t bytes) {
  if (!inHead_) {
    buffer_.commit(bytes);
    return;
  }
  inHead_ = false;
  buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(bytes), boost::asio::buffer(head_, bytes)));
}

Status MessageBuffer::checkRead() {
  received_ = true;
  if (buffer_.size() > maxBytes_) return resultTooLarge();
  // What the buffer has taken from the heap, which grows by doubling, not just its bytes.
  if (!held_.resize(buffer_.capacity())) return resultRefusedBusy();
  return {};
}

void MessageBuffer::checkRead(boost::asio::io_context& io,
                              std::function<void(const Status& read)> then) {
  const Status read = checkRead();
  if (read.ok() || !refusedForRoom(read.error())) {
    then(read);
    return;
  }
  if (!retryTimer_) retryTimer_.emplace(io);
  waiting_ = true;
  held_.budget()->beginWait();
  // The deadline is fixed here once, so retries do not extend it.
  retry(std::chrono::steady_clock::now() + held_.budget()->pageWait(), std::move(then));
}

void MessageBuffer::retry(std::chrono::steady_clock::time_point deadline,
                          std::function<void(const Status& read)> then) {
  retryTimer_->expires_after(kRetryEvery);
  retryTimer_->async_wait([this, deadline, then = std::move(then)](boost::system::error_code ec) {
    // Cancelled: the wait was ended, and `this` may be gone. (A wait ended just after its timer
    // fired finds `waiting_` false; `then` keeps the buffer's owner alive until then.)
    if (ec || !waiting_) return;
    // Asked before the clock is looked at, so room freed by the last retry still wins over the
    // deadline.
    if (held_.resize(buffer_.capacity())) {
      // Ended before `then` runs, since that may start another read or wait.
      stopWaiting();
      then(Status());
    } else if (std::chrono::steady_clock::now() >= deadline) {
      stopWaiting();
      then(resultRefusedBusy());
    } else {
      retry(deadline, std::move(then));
    }
  });
}

void MessageBuffer::stopWaiting() {
  if (!waiting_) return;
  waiting_ = false;
  held_.budget()->endWait();
}

void MessageBuffer::cancelWait() {
  if (!waiting_) return;
  retryTimer_->cancel();
  stopWaiting();
}

void MessageBuffer::clear() {
  const std::shared_ptr<ByteBudget>& budget = held_.budget();
  if (budget && budget->pageWaits()) {
    release();
  } else {
    buffer_.clear();
  }
}

std::string_view MessageBuffer::text() const {
  const auto data = buffer_.cdata();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

void MessageBuffer::release() {
  cancelWait();
  buffer_.clear();
  // clear() alone keeps the capacity. The heap goes back before the budget is told.
  buffer_.shrink_to_fit();
  held_.clear();
}

void MessageBuffer::idleTurn(bool busy) {
  // After a checked message, the first turn only resets received_; the second can release.
  if (!received_ && !busy && buffer_.size() == 0) release();
  received_ = false;
}

}  // namespace nimbrel
