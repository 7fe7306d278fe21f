// The handshake of a page's WebSocket, from the upgrade of its GET /ws to the moment it may join.
//
// After the upgrade the handshake runs in the socket's own text messages (see
// browser/join/handshake.h): the page's hello, the app's challenge (its proof), the page's
// register (the page's proof and registration). A hello or register that cannot be read, comes
// out of turn, or passes Handshake::kMaxMessageBytes ends the connection; a wrong proof or a
// registration the origin rules refuse closes it with kRefusedCode. A page that has not passed
// within Options::handshakeTime is let go. Until then its bytes are held in a small buffer of
// their own, outside the listener's byte budget, so that clients that prove nothing cannot take
// the budget from registered pages.
//
// A page that passes is handed on, with its stream and the registration it proved, to whoever
// opened the greeter (Joined), which registers it with the hub and welcomes it: the greeter knows
// nothing of what a joined page does.
//
// Loop thread only.
#ifndef NIMBREL_BROWSER_JOIN_WEBSOCKET_GREETER_H_
#define NIMBREL_BROWSER_JOIN_WEBSOCKET_GREETER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "browser/base/listener_loop.h"
#include "browser/base/message_buffer.h"
#include "browser/http/http_request.h"
#include "browser/http/request_origin.h"
#include "browser/join/greeting.h"
#include "browser/join/page_registration.h"
#include "core/page_hub.h"

namespace nimbrel {

class WebSocketGreeter : public LoopObject, public std::enable_shared_from_this<WebSocketGreeter> {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  // The close code (one of those left to applications) of a handshake refused: a wrong proof, or
  // a registration the origin rules refuse.
  static constexpr uint16_t kRefusedCode = 4403;

  // Takes the stream of a page that passed, with no operation under way on it, and the
  // registration it proved; `greeter` is the one handing it on, about to end.
  using Joined = std::function<void(const WebSocketGreeter& greeter, Stream stream,
                                    const PageRegistration& page)>;

  struct Options {
    // The page key, read at each handshake; an empty one (or none) proves nothing.
    std::function<std::string()> key;
    // Time from the upgrade to the register.
    std::chrono::steady_clock::duration handshakeTime = std::chrono::seconds(10);
  };

  // Takes over `socket`, whose executor is the loop's. `hub` is null once the listener is gone.
  WebSocketGreeter(boost::asio::ip::tcp::socket socket,
                   std::function<std::shared_ptr<PageHub>()> hub, Options options, Joined joined);

  // Answers the upgrade `request`, then waits for the page's hello. A refused upgrade gets
  // Beast's error response and goes no further.
  void start(const HTTPRequest& request);

  void shutdown() override { end(); }

 private:
  // Reads the next handshake message into buffer_ and acts on it.
  void read();
  void onMessage(std::string_view text);
  // Closes with a close frame of `code` and `reason`, waiting a second at most for the answer.
  void refuse(uint16_t code, std::string_view reason);
  void end();

  Stream ws_;
  std::function<std::shared_ptr<PageHub>()> hub_;
  const Options options_;
  Joined joined_;
  RequestSource source_;  // the Origin (and Sec-Fetch-* headers) of the upgrade request
  SocketGreeting greeting_;
  MessageBuffer buffer_;  // the handshake's messages, outside the byte budget
  boost::asio::steady_timer timer_;
  bool ended_ = false;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_JOIN_WEBSOCKET_GREETER_H_
