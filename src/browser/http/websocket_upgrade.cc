#include "browser/http/websocket_upgrade.h"

#include <memory>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace nimbrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

// The upgrade request as Beast reads it, from the parsed request. (Beast's own reading of the
// raw head would refuse heads over 8 KiB, which pages with long addresses and titles send.)
http::request<http::empty_body> upgradeRequest(const HTTPRequest& request) {
  http::request<http::empty_body> out{http::verb::get, "/ws", 11};
  auto copy = [&](http::field field, const std::optional<std::string>& value) {
    if (value) out.set(field, *value);
  };
  copy(http::field::host, request.host);
  copy(http::field::origin, request.origin);
  copy(http::field::upgrade, request.upgrade);
  copy(http::field::connection, request.connection);
  copy(http::field::sec_websocket_key, request.webSocketKey);
  copy(http::field::sec_websocket_version, request.webSocketVersion);
  return out;
}

}  // namespace

void acceptUpgrade(websocket::stream<asio::ip::tcp::socket>& ws, const HTTPRequest& request,
                   std::function<void(beast::error_code)> done) {
  // The message limit is checked by the session rather than by Beast, which would refuse a frame
  // by its header alone: the start of an oversized result names the command to end.
  ws.read_message_max(0);
  ws.text(true);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "Nimbrel");
  }));
  auto upgrade = std::make_shared<http::request<http::empty_body>>(upgradeRequest(request));
  ws.async_accept(*upgrade, [upgrade, done = std::move(done)](beast::error_code ec) { done(ec); });
}

}  // namespace nimbrel
