#include "browser/join/websocket_greeter.h"

#include <utility>

#include "browser/base/limits.h"
#include "browser/http/websocket_upgrade.h"
#include "browser/join/handshake.h"

namespace nimbrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

WebSocketGreeter::WebSocketGreeter(asio::ip::tcp::socket socket,
                                   std::function<std::shared_ptr<PageHub>()> hub, Options options,
                                   Joined joined)
    : ws_(std::move(socket)),
      hub_(std::move(hub)),
      options_(std::move(options)),
      joined_(std::move(joined)),
      buffer_(Handshake::kMaxMessageBytes, nullptr),
      timer_(ws_.get_executor()) {}

void WebSocketGreeter::start(const HTTPRequest& request) {
  source_ = requestSource(request);
  boost::system::error_code ec;
  greeting_ = SocketGreeting(arrivalOrigin(beast::get_lowest_layer(ws_).local_endpoint(ec)));
  timer_.expires_after(options_.handshakeTime);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->end();
  });
  acceptUpgrade(ws_, request, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->ended_ || !self->hub_()) {
      self->end();
      return;
    }
    self->read();
  });
}

void WebSocketGreeter::read() {
  ws_.async_read_some(buffer_.buffer(), kReadChunk,
                      [self = shared_from_this(), this](beast::error_code ec, size_t) {
    if (ended_) return;
    if (ec || !buffer_.checkRead().ok()) {
      // Gone, broken, or a message too large for a handshake.
      end();
    } else if (!ws_.is_message_done()) {
      read();
    } else if (!ws_.got_text()) {
      end();
    } else {
      const std::string text(buffer_.text());
      buffer_.clear();
      onMessage(text);
    }
  });
}

void WebSocketGreeter::onMessage(std::string_view text) {
  using Kind = SocketGreeting::Step::Kind;
  std::shared_ptr<PageHub> hub = hub_();
  if (!hub) {
    end();
    return;
  }
  auto step = std::make_shared<SocketGreeting::Step>(
      greeting_.take(text, options_.key ? options_.key() : std::string(), source_, *hub));
  switch (step->kind) {
    case Kind::answer:
      // The register comes only once the challenge is there: the page needs its nonce.
      ws_.async_write(asio::buffer(step->text),
                      [self = shared_from_this(), step](beast::error_code ec, size_t) {
                        if (self->ended_) return;
                        if (ec) {
                          self->end();
                        } else {
                          self->read();
                        }
                      });
      return;
    case Kind::join:
      ended_ = true;
      timer_.cancel();
      buffer_.release();
      joined_(*this, std::move(ws_), step->page);
      return;
    case Kind::refuse:
      refuse(kRefusedCode, step->text);
      return;
    case Kind::drop:
      end();
      return;
  }
}

void WebSocketGreeter::refuse(uint16_t code, std::string_view reason) {
  buffer_.release();
  ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                          beast::string_view(reason.data(), reason.size())),
                  [self = shared_from_this()](beast::error_code) { self->end(); });
  // The page's answer to the close frame is not waited for long.
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->end();
  });
}

void WebSocketGreeter::end() {
  if (ended_) return;
  ended_ = true;
  timer_.cancel();
  buffer_.release();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close(ignored);
}

}  // namespace nimbrel
