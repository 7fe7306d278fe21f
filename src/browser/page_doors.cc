#include "browser/page_doors.h"

#include <memory>
#include <optional>
#include <utility>

#include "browser/base/limits.h"
#include "browser/channel/event_stream.h"
#include "browser/channel/websocket_session.h"
#include "browser/join/handshake_tables.h"
#include "browser/join/websocket_greeter.h"

namespace nimbrel::PageDoors {

bool openEventStream(PortState& port, boost::asio::ip::tcp::socket& socket,
                     const HTTPRequest& request, const std::string& token, const LoopObject& from) {
  std::optional<TokenTable::Grant> grant = port.tokens.open(token, HandshakeClock::now());
  // The stream must come from the origin that registered: a token seen by another site is no
  // use to it.
  if (!grant || (request.origin && request.origin != grant->origin)) return false;
  // The token dies with its stream.
  auto dropToken = [weak = port.weak_from_this(), token] {
    if (std::shared_ptr<PortState> alive = weak.lock()) alive->tokens.drop(token);
  };
  auto stream = std::make_shared<EventStream>(port.loop, std::move(socket), port.hubAccess(),
                                              port.options.pingInterval, std::move(dropToken));
  port.loop->track(stream);
  port.connections->handOver(&from, stream);
  if (stream->start(grant->page, request.origin)) {
    port.tokens.bind(token, {grant->page.id, stream->connection(), grant->origin});
  }
  return true;
}

void openWebSocket(PortState& port, boost::asio::ip::tcp::socket socket, const HTTPRequest& request,
                   const LoopObject& from) {
  // A page that passed continues in a session of its own, in the greeter's place.
  auto joined = [weak = port.weak_from_this()](const WebSocketGreeter& greeter,
                                               WebSocketGreeter::Stream stream,
                                               const PageRegistration& page) {
    std::shared_ptr<PortState> alive = weak.lock();
    if (!alive) return;
    auto session = std::make_shared<WebSocketSession>(
        alive->loop, std::move(stream), alive->hubAccess(),
        WebSocketSession::Options{.pingInterval = alive->options.pingInterval,
                                  .maxMessageBytes = kMaxRequestBytes,
                                  .budget = alive->budget,
                                  .badge = alive->options.pageBadge});
    alive->loop->track(session);
    alive->connections->handOver(&greeter, session);
    session->open(page);
  };
  auto greeter = std::make_shared<WebSocketGreeter>(
      std::move(socket), port.hubAccess(), WebSocketGreeter::Options{.key = port.keyAccess()},
      std::move(joined));
  port.loop->track(greeter);
  port.connections->handOver(&from, greeter);
  greeter->start(request);
}

}  // namespace nimbrel::PageDoors
