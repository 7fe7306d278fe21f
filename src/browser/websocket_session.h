// One page's WebSocket connection to the browser listener, and the page's sink in the hub.
//
// The page opens it with GET /ws and the query of the event stream. After the upgrade the page is
// registered with the hub; each command travels as one text message, and the page answers with
// text messages of its own: {"type":"result", ...} (the members of a result post) and
// {"type":"visibility","hidden":...}. A result is taken only for a command that went down this
// same connection. When another connection holds the page's id, the session closes at once with
// kIdInUseCode and registers nothing. The socket is kept alive with pings; one that stops
// answering or fails in any way is closed, and closing unregisters the page. Messages are read
// in pieces that count against the listener's byte budget; one above the message ceiling or past
// the budget is refused with close code 1009, and when it is a result, its command ends at once
// with a page error.
//
// Socket work runs on the listener's loop thread. send() may be called from any thread: it checks
// the open flag under the session's own lock and hands the text to the loop, which writes the
// messages in call order, one at a time.
#ifndef NIMBREL_BROWSER_WEBSOCKET_SESSION_H_
#define NIMBREL_BROWSER_WEBSOCKET_SESSION_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "browser/connection_limits.h"
#include "browser/http_request.h"
#include "browser/listener_loop.h"
#include "core/page_hub.h"

namespace nimbrel {

class WebSocketSession : public PageSink,
                         public LoopObject,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  // The close code (one of those left to applications) that tells a page its id is taken.
  static constexpr uint16_t kIdInUseCode = 4409;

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

  // The hub to report to, or null once the listener is gone (then the session reports nothing).
  using HubAccess = std::function<std::shared_ptr<PageHub>()>;

  // Takes over `socket`, whose executor must be `loop`'s.
  WebSocketSession(std::shared_ptr<ListenerLoop> loop, boost::asio::ip::tcp::socket socket,
                   HubAccess hub, Options options);
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  // Loop thread only. Answers the upgrade `request` (whose query names the page, with a
  // non-empty id), then registers the page and starts reading. A refused upgrade gets Beast's
  // error response and registers nothing.
  void start(const HTTPRequest& request);

  // Queues the command message as one text message. False, and nothing sent, once the session
  // is closed.
  bool send(std::string_view commandID, std::string_view code) override;

  bool isOpen() const;

  // Loop thread only. Sends the page a close frame (going away) and ends once it answers; false
  // when a write is under way and no close frame can go now.
  bool closeGracefully() override;

  // Loop thread only. Closes without telling the hub (the listener is going away).
  void shutdown() override;
  bool holdsPage() const override { return registered_; }

 private:
  void onAccepted();
  void armPing();
  void read();
  // Acts on the text message in readBuffer_, here or, when it is large, on another thread.
  void takeMessage();
  // Reads one text message of the page `pageID` on its connection `connection` and acts on it.
  // Any thread.
  static void handleMessage(PageHub& hub, const std::string& pageID, int64_t connection,
                            std::string_view text);
  // Lets go of the message read so far, and of its memory.
  void dropMessage();
  // Refuses a message too large for the limit or the budget: ends the command it answers with
  // `resultError`, closes with code 1009 (message too big) and drops the page.
  void refuse(std::string_view resultError);
  void enqueue(std::string text);
  void writeNext();
  // Closes the socket; unregisters the page when `notify`.
  void end(bool notify);
  // Stops taking commands and tells the hub that the page left, once.
  void unregister();

  std::shared_ptr<ListenerLoop> loop_;  // first member: the socket must go before the loop
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::asio::steady_timer ping_;
  HubAccess hub_;
  Options options_;

  mutable std::mutex lock_;  // guards open_
  bool open_ = false;        // true from registration until the end

  // Loop thread only.
  std::string id_, url_, title_, userAgent_;
  bool hidden_ = false;
  int64_t connection_ = 0;
  bool registered_ = false;  // until the hub has been told that the page left
  bool ended_ = false;
  bool closing_ = false;  // a close frame is on its way: nothing more is written
  bool answered_ = true;  // a frame arrived since the last ping
  bool pinging_ = false;  // a ping is being written
  boost::beast::flat_buffer readBuffer_;  // the message read so far
  ByteBudget::Hold held_;                 // what readBuffer_ holds
  std::deque<std::string> queue_;  // front() is being written while writing_
  bool writing_ = false;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_WEBSOCKET_SESSION_H_
