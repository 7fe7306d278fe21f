// What a request to the browser port is: the connector script, a preflight, a page opening its
// event stream or WebSocket, a result or visibility post, or a refusal with its status. Decided
// from the request alone, in this order: the Host header (403 for a name that is not this
// machine), OPTIONS, the connector script, the known routes (404 for the rest), a browser's
// request without Origin (403: see isBrowserWithoutOrigin), the page's id on the routes that
// open a page (400 without one), then the page key (403 without it).
//
// What the request holds beyond that (a page's origin against the pages already registered, a
// result's command) is checked by whoever carries out the action.
// Pure function; any thread may use it.
#ifndef NIMBREL_BROWSER_ROUTE_H_
#define NIMBREL_BROWSER_ROUTE_H_

#include <string>
#include <string_view>
#include <vector>

#include "browser/admission.h"
#include "browser/http_request.h"
#include "browser/page_registration.h"

namespace nimbrel {

struct RouteAction {
  enum class Kind {
    respond,           // answer with status, contentType, body and headers, and close
    openEventStream,   // GET /events: register `page` on an event stream
    openWebSocket,     // GET /ws: upgrade, then register `page`
    takeResult,        // POST /result: read the body as a command's result; answer 200
    takeVisibility,    // POST /visibility: read the body as a visibility change; answer 200
  };
  Kind kind = Kind::respond;
  std::string_view status;       // "404 Not Found"; respond only
  std::string_view contentType;  // empty: no Content-Type line
  std::string_view body;
  std::vector<std::string> headers;  // extra head lines, without line ends
  PageRegistration page;             // the page that opens a channel

  // A respond action.
  static RouteAction answer(std::string_view status, std::string_view contentType,
                            std::string_view body, std::vector<std::string> headers = {});
  static RouteAction forbidden() { return answer("403 Forbidden", "text/plain", "forbidden\n"); }

  bool operator==(const RouteAction&) const = default;
};

struct RouteRules {
  // Whether GET /ws is a route; without it, it answers 404 as an older application would.
  bool webSockets = true;
  const Admission* admission = nullptr;  // must be set
};

RouteAction route(const HTTPRequest& request, const RouteRules& rules);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_ROUTE_H_
