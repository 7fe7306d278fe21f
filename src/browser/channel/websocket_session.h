// One page's WebSocket connection to the browser listener, and the page's sink in the hub.
//
// The page opens it with GET /ws. After the upgrade comes the handshake, in the socket's own text
// messages (see browser/join/handshake.h): the page's hello, the app's challenge (its proof), the
// page's register (the page's proof and registration); then the session decides the page's id,
// registers the page with the hub and sends its welcome. A hello or register that cannot be read,
// comes out of turn, or passes Handshake::kMaxMessageBytes ends the connection; a wrong proof or
// a registration the origin rules refuse closes it with kRefusedCode. A session that has not been
// welcomed within Options::handshakeTime is closed. Until then its bytes are held in a small
// buffer of their own, outside the listener's byte budget, so that clients that prove nothing
// cannot take the budget from registered pages.
//
// After the welcome each command travels as one text message, and the page answers with text
// messages of its own (see browser/intake/socket_messages.h): {"type":"result", ...} (the members
// of a result post, or a head after which a long string value follows as itself),
// {"type":"visibility","hidden":...} and {"type":"bye"} (the user disconnected the page there: the
// hub lets go of it as for a disconnect in the app, and the session closes with
// kDisconnectedByUserCode). A result is taken only for a command that went down this same
// connection. When another connection holds the page's id, the session closes at once with
// kIdInUseCode and registers nothing; when the page's origin has its most pages already, with
// kTooManyPagesCode. The socket is kept alive with pings; one that stops answering or fails in any
// way is closed, and closing unregisters the page.
//
// A welcomed page's messages are read into one MessageBuffer, kept from message to message and
// counted against the listener's byte budget. A message above the message ceiling, or past the
// budget once it has waited for room there, is refused with close code 1009, and when it is a
// result, its command ends at once with a page error. A large message is read on another thread
// while the session waits for it (see kReadAwayBytes and kReadAwayStringBytes). While a long string
// value is on its way, the socket's receive mark (browser/channel/receive_mark.h) lets the kernel
// gather it in large pieces.
//
// Threads as for every PageChannel.
#ifndef NIMBREL_BROWSER_CHANNEL_WEBSOCKET_SESSION_H_
#define NIMBREL_BROWSER_CHANNEL_WEBSOCKET_SESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "browser/base/limits.h"
#include "browser/base/connection_limits.h"
#include "browser/http/request_origin.h"
#include "browser/join/greeting.h"
#include "browser/http/http_request.h"
#include "browser/channel/message_buffer.h"
#include "browser/channel/page_channel.h"
#include "browser/channel/receive_mark.h"
#include "browser/intake/socket_messages.h"

namespace nimbrel {

class WebSocketSession : public PageChannel {
 public:
  // The close code (one of those left to applications) that tells a page its id is taken.
  static constexpr uint16_t kIdInUseCode = 4409;
  // The close code of a handshake refused: a wrong proof, or a registration the origin rules
  // refuse.
  static constexpr uint16_t kRefusedCode = 4403;
  // The close code that tells a page the user reset the page key: it must join with a new one.
  static constexpr uint16_t kKeyResetCode = 4401;
  // The close code that tells a page its origin has the most pages the app takes; the close
  // reason names that most, in decimal.
  static constexpr uint16_t kTooManyPagesCode = 4429;
  // The close code that tells a page the user disconnected it (in the app, or with its own
  // {"type":"bye"}): it stays away until the user joins it again. Reason
  // kDisconnectedByUserReason.
  static constexpr uint16_t kDisconnectedByUserCode = 4410;
  static constexpr std::string_view kDisconnectedByUserReason = "disconnected by the user";

  struct Options {
    // How often the session pings the page. A page that sent nothing, not even the pong, by
    // the next ping is taken for gone.
    std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(15);
    // Largest message the page may send.
    size_t maxMessageBytes = kMaxRequestBytes;
    // What unfinished messages may hold across connections; none means no bound.
    std::shared_ptr<ByteBudget> budget;
    // The page key, read at each handshake; an empty one (or none) proves nothing.
    std::function<std::string()> key;
    // Time from the upgrade to the welcome.
    std::chrono::steady_clock::duration handshakeTime = std::chrono::seconds(10);
    // Whether the welcome asks the page to show its badge.
    bool badge = true;
  };

  // Takes over `socket`, whose executor must be `loop`'s.
  WebSocketSession(std::shared_ptr<ListenerLoop> loop, boost::asio::ip::tcp::socket socket,
                   HubAccess hub, Options options);

  // Loop thread only. Answers the upgrade `request`, then waits for the page's hello. A refused
  // upgrade gets Beast's error response and registers nothing.
  void start(const HTTPRequest& request);

  // Loop thread only. Sends the page a close frame (going away) and ends once it answers; false
  // when a write is under way and no close frame can go now.
  bool closeGracefully() override;

  bool holdsPage() const override { return registered_; }

 private:
  // A page that did not answer the last ping is gone; one that sent nothing for a whole
  // interval gives its read buffer back.
  bool ping() override;
  void closeSocket() override;
  // Closes with kKeyResetCode, "key reset", or kDisconnectedByUserCode.
  void sayFarewell(Farewell why) override;
  // Loop thread only. The page said {"type":"bye"}: the user disconnected it there.
  void onBye();
  // The command message as one text message.
  std::string frame(std::string_view commandID, std::string_view code) const override;
  void writeBytes(const std::string& bytes,
                  std::function<void(boost::system::error_code)> done) override;

  // The handshake: reads the next message into greeting_ and acts on it.
  void readHandshake();
  void onGreeting(std::string_view text);
  // The page passed the handshake: registers it and welcomes it.
  void join(const PageRegistration& page);
  // Ends a handshake: with a close frame of `code` and `reason`, or at once when `code` is 0.
  void endHandshake(uint16_t code, std::string_view reason);

  void read();
  // Acts on the text message in buffer_, here or, when it is large, on another thread; then
  // reads the next.
  void takeMessage();
  // Clears the buffer and reads the next message, unless the page said goodbye.
  void afterMessage(SocketMessageOutcome outcome);
  // Refuses a message too large for the limit or the budget: ends the command it answers with
  // `resultError`, closes with code 1009 (message too big) and drops the page.
  void refuse(std::string_view resultError);

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::function<std::string()> key_;
  const std::chrono::steady_clock::duration handshakeTime_;
  const bool badge_;
  RequestSource source_;  // the Origin (and Sec-Fetch-* headers) of the upgrade request

  // The handshake, loop thread only.
  SocketGreeting handshake_;
  MessageBuffer greeting_;  // the handshake's messages, outside the byte budget

  // Loop thread only.
  bool answered_ = true;   // a frame arrived since the last ping
  bool pinging_ = false;   // a ping is being written
  bool away_ = false;      // buffer_ is being read on another thread
  MessageBuffer buffer_;   // the message read so far; kept between messages
  std::optional<std::string> stringFor_;  // the next message is this command's string value
  size_t stringLeft_ = 0;  // bytes of that string value sure to come
  ReceiveMark mark_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CHANNEL_WEBSOCKET_SESSION_H_
