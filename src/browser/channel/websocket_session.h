// A joined page's WebSocket connection to the browser listener, and the page's sink in the hub.
//
// A WebSocketGreeter (browser/join/websocket_greeter.h) runs the handshake and hands on the
// stream of a page that passed; open() registers the page with the hub and sends its welcome.
// When another connection holds the page's id, the session closes at once with kIdInUseCode and
// registers nothing; when the page's origin (or the hub) has its most pages already, with
// kTooManyPagesCode.
//
// After the welcome each command travels as one text message, and what the page sends back goes
// to its ResultIntake (browser/intake/result_intake.h): results, visibility changes, and
// {"type":"bye"} (the user disconnected the page there: the hub lets go of it as for a
// disconnect in the app, and the session closes with kDisconnectedByUserCode). The socket is kept
// alive with pings; one that stops answering or fails in any way is closed, and closing
// unregisters the page.
//
// A page's messages are read into one MessageBuffer, kept from message to message and counted
// against the listener's byte budget. A message above the message ceiling, or past the budget
// once it has waited for room there, is refused with close code 1009, and when it is a result,
// its command ends at once with a page error. While a long string value is on its way, the
// socket's receive mark (browser/channel/receive_mark.h) lets the kernel gather it in large
// pieces.
//
// Threads as for every PageChannel.
#ifndef NIMBREL_BROWSER_CHANNEL_WEBSOCKET_SESSION_H_
#define NIMBREL_BROWSER_CHANNEL_WEBSOCKET_SESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "browser/base/connection_limits.h"
#include "browser/base/limits.h"
#include "browser/base/message_buffer.h"
#include "browser/channel/page_channel.h"
#include "browser/channel/receive_mark.h"
#include "browser/intake/result_intake.h"
#include "browser/join/page_registration.h"
#include "browser/join/websocket_greeter.h"

namespace nimbrel {

class WebSocketSession : public PageChannel {
 public:
  using Stream = WebSocketGreeter::Stream;

  // The close codes (of those left to applications) that tell a page why it was let go: its id
  // is taken; the user reset the page key (it must join with a new one); its origin has its most
  // pages (the close reason names that most, in decimal); the user disconnected it (in the app,
  // or with its own {"type":"bye"}: it stays away until the user joins it again, reason
  // kDisconnectedByUserReason).
  static constexpr uint16_t kIdInUseCode = 4409;
  static constexpr uint16_t kKeyResetCode = 4401;
  static constexpr uint16_t kTooManyPagesCode = 4429;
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
    // Whether the welcome asks the page to show its badge.
    bool badge = true;
  };

  // Takes over `stream`, whose executor must be `loop`'s.
  WebSocketSession(std::shared_ptr<ListenerLoop> loop, Stream stream, HubAccess hub,
                   Options options);

  // Loop thread only. Registers `page`, which passed the handshake on this stream, welcomes it
  // and reads what it sends; or closes, when the hub refuses it.
  void open(const PageRegistration& page);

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
  std::string frame(std::string_view commandID, const PageCommand& command) const override;
  void writeBytes(const std::string& bytes,
                  std::function<void(boost::system::error_code)> done) override;
  // Closes with a close frame of `code` and `reason`, and ends a second later at the latest.
  void closeWith(uint16_t code, std::string_view reason, bool notify);

  void read();
  // Hands the text message in buffer_ to the intake; then reads the next.
  void takeMessage();
  // Refuses a message too large for the limit or the budget: ends the command it answers with
  // `why`, closes with code 1009 (message too big) and drops the page.
  void refuse(const ProtocolError& why);

  Stream ws_;
  const bool badge_;
  std::shared_ptr<ResultIntake> intake_;  // from open()

  // Loop thread only.
  bool answered_ = true;   // a frame arrived since the last ping
  bool pinging_ = false;   // a ping is being written
  bool away_ = false;      // buffer_ is with the intake, being read on another thread
  MessageBuffer buffer_;   // the message read so far; kept between messages
  size_t stringLeft_ = 0;  // bytes of a string value on its way that are sure to come
  ReceiveMark mark_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CHANNEL_WEBSOCKET_SESSION_H_
