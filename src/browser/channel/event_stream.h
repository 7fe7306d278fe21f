// One page's server-sent-events connection, and the page's sink in the hub.
//
// The page opens it with GET /events?token=T, T the token its POST /register was given (see
// browser/join/handshake.h); the registration that token stands for is passed in. The stream
// registers the page, answers with the stream's head and a greeting, and then carries each command
// as one "data:" event, with a ping comment every ping interval. What the page sends is read and
// dropped, so that its end is noticed; results and visibility come as posts. When another
// connection holds the page's id, the stream sends kIdInUseEvent instead of its greeting and
// registers nothing. When the page's origin has its most pages already, it sends
// kTooManyPagesEvent, registers nothing and ends. A stream that closes (peer gone, failed write or
// ping) unregisters the page.
//
// Threads as for every PageChannel.
#ifndef NIMBREL_BROWSER_CHANNEL_EVENT_STREAM_H_
#define NIMBREL_BROWSER_CHANNEL_EVENT_STREAM_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "browser/channel/page_channel.h"

namespace nimbrel {

class EventStream : public PageChannel {
 public:
  // The event a stream sends instead of its greeting when another live connection holds the
  // page's id; the stream registers nothing. (A WebSocket closes with
  // WebSocketSession::kIdInUseCode instead.)
  static constexpr std::string_view kIdInUseEvent = "id-in-use";
  // The stream's last event when the user resets the page key: the page must join with a new
  // one. (A WebSocket closes with WebSocketSession::kKeyResetCode instead.)
  static constexpr std::string_view kKeyResetEvent = "key-reset";
  // The stream's last event when the user disconnects the page (in the app, or with the page's
  // own POST /bye): it stays away until the user joins it again. Its data is
  // kDisconnectedByUserData. (A WebSocket closes with
  // WebSocketSession::kDisconnectedByUserCode instead.)
  static constexpr std::string_view kDisconnectedByUserEvent = "disconnected";
  static constexpr std::string_view kDisconnectedByUserData = "disconnected by the user";
  // The event a stream sends instead of its greeting when the page's origin already has the
  // hub's most pages; its data is that most, in decimal. It also asks the browser to wait
  // kTooManyPagesRetry before it reconnects by itself, and the stream ends. (A WebSocket closes
  // with WebSocketSession::kTooManyPagesCode instead.)
  static constexpr std::string_view kTooManyPagesEvent = "too-many";
  static constexpr std::chrono::seconds kTooManyPagesRetry{30};

  // Takes over `socket`, whose executor must be `loop`'s. `onEnd` runs once on the loop thread
  // when the stream ends (its token dies then).
  EventStream(std::shared_ptr<ListenerLoop> loop, boost::asio::ip::tcp::socket socket,
              HubAccess hub, std::chrono::steady_clock::duration pingInterval,
              std::function<void()> onEnd = {});

  // Loop thread only. Registers `page`, writes the head and the greeting (or kIdInUseEvent, or
  // kTooManyPagesEvent), and starts the pings and the reads that notice the peer's end. True
  // when the page was registered.
  // `origin` is the Origin of the request that opened the stream: a page opens it with
  // credentials, and may read it only when the head names its origin.
  bool start(const PageRegistration& page, const std::optional<std::string>& origin = {});

  // The hub's number for this connection of the page, once registered.
  int64_t connection() const { return connection_; }

  bool holdsPage() const override { return !ended_; }

 private:
  // "data: " + the command message + "\n\n".
  std::string frame(std::string_view commandID, const PageCommand& command) const override;
  void writeBytes(const std::string& bytes,
                  std::function<void(boost::system::error_code)> done) override;
  // A ": ping" comment; a stream that cannot take it ends.
  bool ping() override;
  void closeSocket() override;
  // Writes kKeyResetEvent or kDisconnectedByUserEvent, then ends.
  void sayFarewell(Farewell why) override;
  // Reads and discards whatever the page sends, so that its end is noticed.
  void drain();

  boost::asio::ip::tcp::socket socket_;
  std::function<void()> onEnd_;
  std::array<char, 4096> drainBuffer_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CHANNEL_EVENT_STREAM_H_
