// What a request to the browser port is: the loader or connector script, a preflight, a step of
// the page handshake (POST /hello, POST /register), a page opening its event stream or
// WebSocket, a result, visibility or goodbye post, or a refusal with its status. Decided from
// the request alone, in this order: the Host header (403 for a name that is not this machine),
// OPTIONS, the scripts (GET or HEAD), the known routes (404 for the rest), a browser's request
// without Origin (403: see isBrowserWithoutOrigin), then the query: /ws takes none, and /events
// exactly one item, `token` (400 otherwise); a post without a `token` is refused (403).
//
// No route takes the page key. What the request holds beyond that (the handshake's proofs, a
// token's stream, a page's origin, a result's command) is checked by whoever carries out the
// action.
// Pure function; any thread may use it.
#ifndef NIMBREL_BROWSER_HTTP_ROUTE_H_
#define NIMBREL_BROWSER_HTTP_ROUTE_H_

#include <string>
#include <string_view>
#include <vector>

#include "browser/http/http_request.h"

namespace nimbrel {

struct RouteAction {
  enum class Kind {
    respond,           // answer with status, contentType, body and headers, and close
    hello,             // POST /hello: answer the page's nonce with the app's proof
    registerPage,      // POST /register: check the page's proof, decide its id, give a token
    openEventStream,   // GET /events?token=: open the stream of the page `token` registered
    openWebSocket,     // GET /ws: upgrade, then the handshake in the socket's own messages
    takeResult,        // POST /result?token=: read the body as a command's result; answer 200
    takeVisibility,    // POST /visibility?token=: read the body as a visibility change
    takeBye,           // POST /bye?token=: the user disconnected the page there; answer 204
  };
  Kind kind = Kind::respond;
  std::string_view status;       // "404 Not Found"; respond only
  std::string_view contentType;  // empty: no Content-Type line
  std::string_view body;
  std::vector<std::string> headers;  // extra head lines, without line ends
  bool omitBody = false;             // HEAD: the head of the answer to GET, without the body
  std::string token;                 // the query's `token` of a stream or a post

  // A respond action.
  static RouteAction answer(std::string_view status, std::string_view contentType,
                            std::string_view body, std::vector<std::string> headers = {});
  static RouteAction forbidden() { return answer("403 Forbidden", "text/plain", "forbidden\n"); }

  bool operator==(const RouteAction&) const = default;
};

struct RouteRules {
  // Whether GET /ws is a route; without it, it answers 404 as an older application would.
  bool webSockets = true;
};

RouteAction route(const HTTPRequest& request, const RouteRules& rules);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_HTTP_ROUTE_H_
