#include "browser/channel/page_channel.h"

#include <boost/asio/post.hpp>

namespace nimbrel {

namespace asio = boost::asio;

PageChannel::PageChannel(std::shared_ptr<ListenerLoop> loop, HubAccess hub,
                         std::chrono::steady_clock::duration pingInterval, bool open)
    : loop_(std::move(loop)),
      hub_(std::move(hub)),
      timer_(loop_->context()),
      pingInterval_(pingInterval),
      open_(open) {}

bool PageChannel::isOpen() const {
  std::lock_guard guard(lock_);
  return open_;
}

void PageChannel::setOpen(bool open) {
  std::lock_guard guard(lock_);
  open_ = open;
}

bool PageChannel::send(std::string_view commandID, std::string_view code) {
  return sendCommand(commandID, PageCommand::eval(std::string(code)));
}

bool PageChannel::sendCommand(std::string_view commandID, const PageCommand& command) {
  if (!isOpen()) return false;
  return write(frame(commandID, command));
}

bool PageChannel::write(std::string bytes) {
  if (!isOpen()) return false;
  if (loop_->onLoopThread()) {
    enqueue(std::move(bytes));
  } else {
    // Weak: bytes handed over while the listener shuts down must not keep the channel (and with
    // it the loop) alive from inside the loop's own queue.
    asio::post(loop_->context(), [weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
      if (auto self = weak.lock()) self->enqueue(std::move(bytes));
    });
  }
  return true;
}

void PageChannel::enqueue(std::string bytes) {
  if (ended_ || closing_) return;
  queue_.push_back(std::move(bytes));
  if (!writing_) writeNext();
}

void PageChannel::writeNext() {
  writing_ = true;
  writeBytes(queue_.front(), [self = shared_from_this()](boost::system::error_code ec) {
    self->queue_.pop_front();
    if (ec) {
      self->writing_ = false;
      self->queue_.clear();
      self->end(true);
      return;
    }
    if (self->queue_.empty() || self->ended_) {
      self->writing_ = false;
      if (self->endWhenWritten_) self->end(false);
      return;
    }
    self->writeNext();
  });
}

void PageChannel::writeLast(std::string bytes) {
  if (ended_) return;
  endWhenWritten_ = true;
  queue_.push_back(std::move(bytes));
  if (!writing_) writeNext();
}

void PageChannel::keyWasReset() { letGo(Farewell::keyReset); }

void PageChannel::disconnectedByUser() { letGo(Farewell::disconnectedByUser); }

void PageChannel::letGo(Farewell why) {
  setOpen(false);
  // Weak, as in write(): a channel the listener is closing anyway needs no goodbye.
  asio::post(loop_->context(), [weak = weak_from_this(), why] {
    if (auto self = weak.lock()) self->endForHub(why);
  });
}

void PageChannel::endForHub(Farewell why) {
  registered_ = false;  // the hub let go of the page already
  if (ended_ || closing_) return;
  closing_ = true;
  stopPings();
  // Commands queued behind the write under way went to a page the hub no longer knows.
  queue_.erase(writing_ ? std::next(queue_.begin()) : queue_.begin(), queue_.end());
  sayFarewell(why);
}

PageHub::Connection PageChannel::registerPage(const PageRegistration& page) {
  std::shared_ptr<PageHub> hub = hub_();
  if (!hub) return PageHub::Connection{};
  pageID_ = page.id;
  const PageHub::Connection joined =
      hub->connectFrom(countedOrigin(page),
                       PageInfo{.id = page.id, .url = page.url, .title = page.title,
                                .userAgent = page.userAgent, .connected = {},
                                .hidden = page.hidden, .joined = page.via},
                       std::static_pointer_cast<PageSink>(shared_from_this()));
  connection_ = joined.number;
  registered_ = connection_ != 0;
  return joined;
}

std::string PageChannel::fullReason() const {
  std::shared_ptr<PageHub> hub = hub_();
  return "too many pages connected in all (" + std::to_string(hub ? hub->maxPages() : 0) + ")";
}

size_t PageChannel::maxPagesPerOrigin() const {
  std::shared_ptr<PageHub> hub = hub_();
  return hub ? hub->maxPagesPerOrigin() : 0;
}

void PageChannel::unregister() {
  setOpen(false);
  if (!registered_) return;
  registered_ = false;
  if (std::shared_ptr<PageHub> hub = hub_()) hub->disconnect(pageID_, connection_);
}

void PageChannel::armPing() {
  timer_.expires_after(pingInterval_);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->ended_ || self->closing_) return;
    if (self->ping()) self->armPing();
  });
}

void PageChannel::endAfter(std::chrono::steady_clock::duration wait, bool notify) {
  timer_.expires_after(wait);
  timer_.async_wait([self = shared_from_this(), notify](boost::system::error_code ec) {
    if (!ec) self->end(notify);
  });
}

void PageChannel::end(bool notify) {
  if (ended_) return;
  ended_ = true;
  setOpen(false);
  closeSocket();
  timer_.cancel();
  if (notify) unregister();
}

}  // namespace nimbrel
