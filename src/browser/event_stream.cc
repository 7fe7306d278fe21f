#include "browser/event_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "browser/command_message.h"

namespace nimbrel {

namespace asio = boost::asio;

EventStream::EventStream(std::shared_ptr<ListenerLoop> loop, asio::ip::tcp::socket socket)
    : loop_(std::move(loop)), socket_(std::move(socket)), ping_(loop_->context()) {}

bool EventStream::isOpen() const {
  std::lock_guard guard(lock_);
  return open_;
}

bool EventStream::write(std::string bytes) {
  if (!isOpen()) return false;
  if (loop_->onLoopThread()) {
    enqueue(std::move(bytes));
  } else {
    // Weak: a write handed over while the listener shuts down must not keep the stream (and
    // with it the loop) alive from inside the loop's own queue.
    asio::post(loop_->context(), [weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
      if (auto self = weak.lock()) self->enqueue(std::move(bytes));
    });
  }
  return true;
}

bool EventStream::send(std::string_view commandID, std::string_view code) {
  std::string frame = "data: ";
  appendCommandMessage(frame, commandID, code);
  frame += "\n\n";
  return write(std::move(frame));
}

void EventStream::enqueue(std::string bytes) {
  if (ended_) return;
  queue_.push_back(std::move(bytes));
  if (!writing_) writeNext();
}

void EventStream::writeNext() {
  writing_ = true;
  asio::async_write(socket_, asio::buffer(queue_.front()),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) {
                      self->queue_.pop_front();
                      if (ec) {
                        self->writing_ = false;
                        self->queue_.clear();
                        self->close();
                        return;
                      }
                      if (self->queue_.empty() || self->ended_) {
                        self->writing_ = false;
                        return;
                      }
                      self->writeNext();
                    });
}

void EventStream::start(std::chrono::steady_clock::duration pingInterval,
                        std::function<void()> onEnd) {
  pingInterval_ = pingInterval;
  onEnd_ = std::move(onEnd);
  armPing();
  drain();
}

void EventStream::armPing() {
  ping_.expires_after(pingInterval_);
  ping_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->ended_) return;
    if (!self->write(": ping\n\n")) {
      self->close();
      return;
    }
    self->armPing();
  });
}

// Reads and discards whatever the page sends, so that its end is noticed.
void EventStream::drain() {
  socket_.async_read_some(asio::buffer(drainBuffer_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t) {
                            if (ec || self->ended_) {
                              self->close();
                              return;
                            }
                            self->drain();
                          });
}

void EventStream::close() { end(true); }

void EventStream::shutdown() { end(false); }

void EventStream::end(bool notify) {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  ping_.cancel();
  std::function<void()> onEnd = std::move(onEnd_);
  onEnd_ = nullptr;
  if (notify && onEnd) onEnd();
}

}  // namespace nimbrel
