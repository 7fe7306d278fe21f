#include "browser/channel/websocket_session.h"

#include <algorithm>
#include <utility>

#include "browser/channel/command_message.h"
#include "browser/join/handshake.h"

namespace nimbrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

websocket::close_reason closeReason(uint16_t code, std::string_view reason) {
  return websocket::close_reason(static_cast<websocket::close_code>(code),
                                 beast::string_view(reason.data(), reason.size()));
}

}  // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<ListenerLoop> loop, Stream stream,
                                   HubAccess hub, Options options)
    : PageChannel(std::move(loop), std::move(hub), options.pingInterval, /*open=*/false),
      ws_(std::move(stream)),
      badge_(options.badge),
      buffer_(options.maxMessageBytes, std::move(options.budget)) {}

void WebSocketSession::open(const PageRegistration& page) {
  // Any frame from the page, its pongs included, shows that it is still there. A close frame
  // means it is leaving: it is dropped at once, without waiting for the end of the connection,
  // which the page may hold open after the closing handshake.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    answered_ = true;
    if (kind == websocket::frame_type::close) unregister();
  });
  setOpen(true);
  if (const PageHub::Connection joined = registerPage(page); joined.number == 0) {
    // Another connection took the id since it was decided: the page comes back for a new one.
    // Or the page's origin has its most pages: no page is dropped for it, and it tries again
    // later; the reason names that most.
    setOpen(false);
    if (joined.refusal == PageHub::Refusal::tooManyPages) {
      closeWith(kTooManyPagesCode,
                "too many pages of this site (" + std::to_string(maxPagesPerOrigin()) + ")", false);
    } else if (joined.refusal == PageHub::Refusal::full) {
      closeWith(kTooManyPagesCode, fullReason(), false);
    } else if (joined.refusal == PageHub::Refusal::idInUse) {
      closeWith(kIdInUseCode, "id in use", false);
    } else {
      end(false);  // the hub is gone
    }
    return;
  }
  intake_ = std::make_shared<ResultIntake>(hub_, PageHub::Target{pageID_, connection_},
                                           ResultIntake::Framing::messages);
  // The welcome goes first in the write queue: commands sent from other threads meanwhile are
  // posted to this loop and queue up behind it.
  write(Handshake::welcome(page.id, badge_));
  armPing();
  read();
}

void WebSocketSession::closeWith(uint16_t code, std::string_view reason, bool notify) {
  closing_ = true;
  ws_.async_close(closeReason(code, reason),
                  [self = shared_from_this(), this, notify](beast::error_code) { end(notify); });
  // The page's answer to the close frame is not waited for long.
  endAfter(std::chrono::seconds(1), notify);
}

bool WebSocketSession::ping() {
  // Bytes waiting under the socket's raised mark came from the page too; the mark comes down so
  // that they are read.
  if (mark_.release(ws_.next_layer().native_handle())) answered_ = true;
  // While its message waits for room, nothing is read, the pong neither.
  if (!answered_ && !buffer_.waiting()) {
    // Nothing came back since the last ping: the page is gone or frozen.
    end(true);
    return false;
  }
  // A page that sent nothing for a whole interval gives its read buffer back: between messages
  // the read under way waits in the buffer's head, not in the memory given back.
  if (!buffer_.waiting()) buffer_.idleTurn(away_);
  // One ping at a time: one still on its way (behind a long message) is not repeated.
  if (!pinging_) {
    answered_ = false;
    pinging_ = true;
    ws_.async_ping({}, [self = shared_from_this(), this](beast::error_code ec) {
      pinging_ = false;
      if (ec) end(true);
    });
  }
  return true;
}

void WebSocketSession::read() {
  // The kernel gathers what is sure to come of a string value before it wakes the read.
  mark_.expect(ws_.next_layer().native_handle(), stringLeft_);
  // Up to the rest of the frame in one read: a large message is read into memory sized for it
  // at once, instead of growing piece by piece.
  ws_.async_read_some(buffer_.prepare(ws_.read_size_hint(kReadChunk)),
                      [self = shared_from_this(), this](beast::error_code ec, size_t bytes) {
    buffer_.commit(bytes);
    stringLeft_ = ws_.is_message_done() ? 0 : stringLeft_ - std::min(stringLeft_, bytes);
    if (ended_) return;
    if (ec) {
      // The page closed, went silent, broke the framing or sent too much: the page is gone.
      buffer_.release();
      end(true);
      return;
    }
    answered_ = true;
    // A message the budget has no room for yet waits for it (see MessageBuffer).
    buffer_.checkRead(loop_->context(), [self, this](const Status& checked) {
      if (ended_) return;
      if (!checked.ok()) {
        refuse(checked.error());
      } else if (!ws_.is_message_done()) {
        read();
      } else if (ws_.got_text()) {
        takeMessage();
      } else {
        // Binary messages mean nothing here, a string value neither.
        intake_->skip();
        buffer_.clear();
        read();
      }
    });
  });
}

void WebSocketSession::refuse(const ProtocolError& why) {
  intake_->refuse(buffer_.text(), why);
  buffer_.release();
  unregister();
  // Says why in a close frame, but waits for no answer: a page that sends too much may well
  // not read either.
  ws_.async_close(websocket::close_code::too_big,
                  [self = shared_from_this(), this](beast::error_code) { end(true); });
  endAfter(std::chrono::seconds(1), true);
}

void WebSocketSession::takeMessage() {
  // A large result is read on another thread, in the buffer it arrived in, so that it holds up
  // no other page; this page's next message waits for it, and then reuses the buffer.
  away_ = true;
  intake_->take(*loop_, buffer_.text(), shared_from_this(), [this](ResultIntake::Next next) {
    away_ = false;
    if (ended_) {
      buffer_.release();
      return;
    }
    buffer_.clear();
    if (next.bye) {
      onBye();
      return;
    }
    stringLeft_ = next.stringBytes;
    read();
  });
}

std::string WebSocketSession::frame(std::string_view commandID,
                                    const PageCommand& command) const {
  return commandMessage(commandID, command);
}

void WebSocketSession::writeBytes(const std::string& bytes,
                                  std::function<void(boost::system::error_code)> done) {
  ws_.async_write(asio::buffer(bytes),
                  [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
}

bool WebSocketSession::closeGracefully() {
  // A close frame can go only between writes; the session then takes nothing more.
  if (!registered_ || ended_ || closing_ || writing_ || pinging_) return false;
  closing_ = true;
  setOpen(false);
  stopPings();
  ws_.async_close(websocket::close_code::going_away,
                  [self = shared_from_this(), this](beast::error_code) { end(true); });
  return true;
}

void WebSocketSession::onBye() {
  std::shared_ptr<PageHub> hub = hub_();
  // The hub answers through disconnectedByUser(), which closes with kDisconnectedByUserCode.
  // A page the hub let go of already (a key reset on its way here) hears the same, at once.
  if (hub && registered_ && hub->disconnectByUser(pageID_, connection_)) return;
  endForHub(Farewell::disconnectedByUser);
}

void WebSocketSession::sayFarewell(Farewell why) {
  if (why == Farewell::keyReset) {
    closeWith(kKeyResetCode, "key reset", false);
  } else {
    closeWith(kDisconnectedByUserCode, kDisconnectedByUserReason, false);
  }
}

void WebSocketSession::closeSocket() {
  buffer_.cancelWait();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close(ignored);
}

}  // namespace nimbrel
