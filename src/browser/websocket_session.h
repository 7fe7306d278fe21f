// One page's WebSocket connection to the browser listener, and the page's sink in the hub.
//
// The page opens it with GET /ws and its registration in the query. After the upgrade the page is
// registered with the hub; each command travels as one text message, and the page answers with
// text messages of its own: {"type":"result", ...} (the members of a result post) and
// {"type":"visibility","hidden":...}. A result is taken only for a command that went down this
// same connection. When another connection holds the page's id, the session closes at once with
// kIdInUseCode and registers nothing; when the page's origin has its most pages already, with
// kTooManyPagesCode. The socket is kept alive with pings; one that stops
// answering or fails in any way is closed, and closing unregisters the page.
//
// Messages are read into one MessageBuffer, kept from message to message and counted against the
// listener's byte budget. A message above the message ceiling or past the budget is refused with
// close code 1009, and when it is a result, its command ends at once with a page error. A large
// message is read on another thread while the session waits for it.
//
// Threads as for every PageChannel.
#ifndef NIMBREL_BROWSER_WEBSOCKET_SESSION_H_
#define NIMBREL_BROWSER_WEBSOCKET_SESSION_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "browser/connection_limits.h"
#include "browser/http_request.h"
#include "browser/message_buffer.h"
#include "browser/page_channel.h"

namespace nimbrel {

class WebSocketSession : public PageChannel {
 public:
  // The close code (one of those left to applications) that tells a page its id is taken.
  static constexpr uint16_t kIdInUseCode = 4409;
  // The close code that tells a page its origin has the most pages the app takes; the close
  // reason is that most, in decimal.
  static constexpr uint16_t kTooManyPagesCode = 4429;

  struct Options {
    // How often the session pings the page. A page that sent nothing, not even the pong, by
    // the next ping is taken for gone.
    std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(15);
    // Largest message the page may send.
    size_t maxMessageBytes = 8 * 1024 * 1024;
    // What unfinished messages may hold across connections; none means no bound.
    std::shared_ptr<ByteBudget> budget;
  };

  // Messages are read in pieces of at most this many bytes, each counted against the budget.
  static constexpr size_t kReadChunk = 65536;

  // Takes over `socket`, whose executor must be `loop`'s.
  WebSocketSession(std::shared_ptr<ListenerLoop> loop, boost::asio::ip::tcp::socket socket,
                   HubAccess hub, Options options);

  // Loop thread only. Answers the upgrade `request` (whose query names `page`, with a non-empty
  // id), then registers the page and starts reading. A refused upgrade gets Beast's error
  // response and registers nothing.
  void start(const HTTPRequest& request, PageRegistration page);

  // Loop thread only. Sends the page a close frame (going away) and ends once it answers; false
  // when a write is under way and no close frame can go now.
  bool closeGracefully() override;

  bool holdsPage() const override { return registered_; }

 private:
  // A page that did not answer the last ping is gone; one that sent nothing for a whole
  // interval gives its read buffer back.
  bool ping() override;
  void closeSocket() override;
  // The command message as one text message.
  std::string frame(std::string_view commandID, std::string_view code) const override;
  void writeBytes(const std::string& bytes,
                  std::function<void(boost::system::error_code)> done) override;

  void onAccepted(const PageRegistration& page);
  void read();
  // Acts on the text message in buffer_, here or, when it is large, on another thread; then
  // reads the next.
  void takeMessage();
  // Refuses a message too large for the limit or the budget: ends the command it answers with
  // `resultError`, closes with code 1009 (message too big) and drops the page.
  void refuse(std::string_view resultError);

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;

  // Loop thread only.
  bool answered_ = true;   // a frame arrived since the last ping
  bool pinging_ = false;   // a ping is being written
  bool away_ = false;      // buffer_ is being read on another thread
  MessageBuffer buffer_;   // the message read so far; kept between messages
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_WEBSOCKET_SESSION_H_
