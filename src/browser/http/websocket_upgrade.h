// The upgrade of a page's GET /ws to a WebSocket: the stream set up as every page's (text
// messages, no message limit of Beast's own: the session checks sizes, so that the start of an
// oversized result can still name its command) and the upgrade answered. Loop thread only.
#ifndef NIMBREL_BROWSER_HTTP_WEBSOCKET_UPGRADE_H_
#define NIMBREL_BROWSER_HTTP_WEBSOCKET_UPGRADE_H_

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "browser/http/http_request.h"

namespace nimbrel {

// Sets `ws` up as every page's stream, answers the upgrade `request` on it, then calls `done`
// with the outcome.
void acceptUpgrade(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws,
                   const HTTPRequest& request, std::function<void(boost::system::error_code)> done);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_HTTP_WEBSOCKET_UPGRADE_H_
