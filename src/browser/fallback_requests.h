// The fallback transport's requests that are answered at once, apart from the connection that
// carried them: its handshake (POST /hello, then POST /register; see browser/join/greeting.h) and
// the posts of an open event stream (POST /result, /visibility and /bye, each naming the stream's
// token). The HTTP session reads the request and writes the reply.
//
// Loop thread only: the handshake's nonce and token tables live there.
#ifndef NIMBREL_BROWSER_FALLBACK_REQUESTS_H_
#define NIMBREL_BROWSER_FALLBACK_REQUESTS_H_

#include <string>
#include <string_view>

#include "browser/http/http_request.h"
#include "browser/port_state.h"
#include "browser/http/route.h"

namespace nimbrel {

// What the session answers: a JSON body (not to be cached), a plain text or an empty one.
struct HTTPReply {
  std::string_view status;
  std::string_view contentType;  // empty with an empty body
  std::string body;
};

struct FallbackRequests {
  // POST /hello, which arrived at the origin `arrival`: the app's challenge, its nonce one that
  // port.nonces takes back at the register.
  static HTTPReply hello(PortState& port, const HTTPRequest& request, std::string_view arrival);
  // POST /register: with the nonce of a hello and the page's proof, the page's id and its
  // stream's token; 403 with why not.
  static HTTPReply registerPage(PortState& port, const HTTPRequest& request);
  // A post of the stream whose token is `token` (`kind` is takeResult, takeVisibility or
  // takeBye), taken only from that stream's origin. A result's body moves out of `request`.
  static HTTPReply streamPost(PortState& port, RouteAction::Kind kind, const std::string& token,
                              HTTPRequest& request);
  // A result post of the stream whose token is `token`, refused before it was read whole (of
  // its body, `prefix` arrived): its command ends with `why`.
  static void refuseResult(PortState& port, const std::string& token, std::string_view prefix,
                           const ProtocolError& why);
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_FALLBACK_REQUESTS_H_
