// Where a request that opens a joined page's channel hands its connection on: GET /events with a
// registered token becomes an EventStream; GET /ws becomes a WebSocketGreeter, and a page that
// passes its handshake there continues in a WebSocketSession. The new object takes the request's
// place among the listener's connections (its ConnectionTable entry), so the bounds it counts
// against stay the same. A new kind of channel is a new door here.
//
// Loop thread only.
#ifndef NIMBREL_BROWSER_PAGE_DOORS_H_
#define NIMBREL_BROWSER_PAGE_DOORS_H_

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "browser/base/listener_loop.h"
#include "browser/http/http_request.h"
#include "browser/port_state.h"

namespace nimbrel::PageDoors {

// Opens the event stream of `token` on `socket`, taking it over from `from`: false, and the
// socket left alone, when the token opens no stream or the request comes from another origin than
// the one that registered.
bool openEventStream(PortState& port, boost::asio::ip::tcp::socket& socket,
                     const HTTPRequest& request, const std::string& token, const LoopObject& from);

// Answers the WebSocket upgrade `request` on `socket`, taking it over from `from`, and greets the
// page.
void openWebSocket(PortState& port, boost::asio::ip::tcp::socket socket, const HTTPRequest& request,
                   const LoopObject& from);

}  // namespace nimbrel::PageDoors

#endif  // NIMBREL_BROWSER_PAGE_DOORS_H_
