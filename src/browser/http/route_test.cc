#include "browser/http/route.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using Kind = RouteAction::Kind;
const std::string kGoodKey = "token=T0k";

struct Case {
  std::string request;  // the request line and headers, without the final empty line
  Kind kind;
  std::string status;   // for Kind::respond
  std::string body;     // for Kind::respond
};

RouteAction routed(const std::string& bytes, bool webSockets = true) {
  std::optional<HTTPRequest> request = HTTPRequest::parse(bytes + "\r\n\r\n");
  EXPECT_TRUE(request) << bytes;
  return route(request.value_or(HTTPRequest{}), {webSockets});
}

TEST(RouteTest, EachRequestGetsItsAction) {
  const Case cases[] = {
      {"GET /connector.js HTTP/1.1", Kind::respond, "200 OK", ""},
      {"OPTIONS /anything HTTP/1.1", Kind::respond, "204 No Content", ""},
      {"HEAD /connector.js HTTP/1.1", Kind::respond, "200 OK", ""},
      {"GET /loader-1.js HTTP/1.1", Kind::respond, "200 OK", ""},
      {"HEAD /loader-1.js HTTP/1.1", Kind::respond, "200 OK", ""},
      {"GET /loader-2.js HTTP/1.1", Kind::respond, "200 OK", ""},
      {"HEAD /loader-2.js HTTP/1.1", Kind::respond, "200 OK", ""},
      {"POST /hello HTTP/1.1", Kind::hello, "", ""},
      {"POST /register HTTP/1.1", Kind::registerPage, "", ""},
      {"GET /events?" + kGoodKey + " HTTP/1.1", Kind::openEventStream, "", ""},
      {"GET /ws HTTP/1.1", Kind::openWebSocket, "", ""},
      {"POST /result?" + kGoodKey + " HTTP/1.1", Kind::takeResult, "", ""},
      {"POST /visibility?" + kGoodKey + " HTTP/1.1", Kind::takeVisibility, "", ""},
      {"POST /bye?" + kGoodKey + " HTTP/1.1", Kind::takeBye, "", ""},
      // Names that are not this machine are refused before anything else.
      {"GET /connector.js HTTP/1.1\r\nHost: evil.test", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"POST /hello HTTP/1.1\r\nHost: evil.test", Kind::respond, "403 Forbidden", "forbidden\n"},
      {"OPTIONS / HTTP/1.1\r\nHost: rebind.test:47074", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"GET /ws HTTP/1.1\r\nHost: localhost:47074", Kind::openWebSocket, "", ""},
      // Unknown routes and methods.
      {"GET /nothing HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"POST /events?" + kGoodKey + " HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"GET /result?" + kGoodKey + " HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"GET /hello HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"GET /bye?" + kGoodKey + " HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"POST /connector.js HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"GET /loader-3.js HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"get /connector.js HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      // No route takes the page key or a registration in its address: a stream needs its token
      // alone, the WebSocket no query at all, and a post its token.
      {"GET /events HTTP/1.1", Kind::respond, "400 Bad Request", "token expected\n"},
      {"GET /events?token= HTTP/1.1", Kind::respond, "400 Bad Request", "token expected\n"},
      {"GET /events?key=k&id=p HTTP/1.1", Kind::respond, "400 Bad Request", "token expected\n"},
      {"GET /events?" + kGoodKey + "&id=p HTTP/1.1", Kind::respond, "400 Bad Request",
       "token expected\n"},
      {"GET /ws?key=k&id=p HTTP/1.1", Kind::respond, "400 Bad Request", "no query expected\n"},
      {"POST /result HTTP/1.1", Kind::respond, "403 Forbidden", "forbidden\n"},
      {"POST /result?key=k HTTP/1.1", Kind::respond, "403 Forbidden", "forbidden\n"},
      {"POST /visibility?token= HTTP/1.1", Kind::respond, "403 Forbidden", "forbidden\n"},
      {"POST /bye HTTP/1.1", Kind::respond, "403 Forbidden", "forbidden\n"},
      // A browser that names no origin (an <iframe> or <object> pointed at a page route) gets
      // nothing on any page route, token or not; its scripts and preflights are as for anyone.
      {"GET /events?token=t HTTP/1.1\r\nSec-Fetch-Dest: iframe", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"GET /ws HTTP/1.1\r\nSec-Fetch-Mode: websocket", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"POST /hello HTTP/1.1\r\nSec-Fetch-Mode: cors", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"POST /result?token=t HTTP/1.1\r\nSec-Fetch-Site: cross-site", Kind::respond,
       "403 Forbidden", "forbidden\n"},
      {"POST /visibility?token=t HTTP/1.1\r\nsec-fetch-dest: object", Kind::respond,
       "403 Forbidden", "forbidden\n"},
      {"POST /bye?token=t HTTP/1.1\r\nSec-Fetch-Dest: iframe", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"GET /events HTTP/1.1\r\nSec-Fetch-Dest: iframe", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"GET /events?token=t HTTP/1.1\r\nSec-Fetch-Dest: empty\r\nOrigin: null",
       Kind::openEventStream, "", ""},
      {"POST /result?token=t HTTP/1.1\r\nSec-Fetch-Mode: cors\r\nOrigin: https://a.test",
       Kind::takeResult, "", ""},
      {"GET /connector.js HTTP/1.1\r\nSec-Fetch-Dest: script", Kind::respond, "200 OK", ""},
      {"OPTIONS /result HTTP/1.1\r\nSec-Fetch-Mode: cors", Kind::respond, "204 No Content", ""},
      // Escapes in the path are read as what they stand for.
      {"GET /ev%65nts?" + kGoodKey + " HTTP/1.1", Kind::openEventStream, "", ""},
  };
  for (const Case& c : cases) {
    const RouteAction action = routed(c.request);
    EXPECT_EQ(action.kind, c.kind) << c.request;
    EXPECT_EQ(action.status, c.status) << c.request;
    if (c.kind == Kind::respond && c.status != "200 OK") {
      EXPECT_EQ(action.body, c.body) << c.request;
    }
  }
}

TEST(RouteTest, ActionsCarryWhatTheirAnswerNeeds) {
  // The scripts, never cached; HEAD answers as GET does, without the body.
  for (const char* path : {"/connector.js", "/loader-1.js", "/loader-2.js"}) {
    RouteAction script = routed(std::string("GET ") + path + " HTTP/1.1");
    EXPECT_EQ(script.contentType, "text/javascript");
    EXPECT_FALSE(script.body.empty());
    EXPECT_FALSE(script.omitBody);
    EXPECT_EQ(script.headers, std::vector<std::string>{"Cache-Control: no-store"});
    RouteAction head = routed(std::string("HEAD ") + path + " HTTP/1.1");
    EXPECT_TRUE(head.omitBody);
    EXPECT_EQ(head.body, script.body);
  }
  EXPECT_NE(routed("GET /loader-1.js HTTP/1.1").body, routed("GET /connector.js HTTP/1.1").body);
  EXPECT_NE(routed("GET /loader-1.js HTTP/1.1").body, routed("GET /loader-2.js HTTP/1.1").body);

  // A preflight allows the private network under each name it was asked by.
  const struct {
    std::string asked;
    std::vector<std::string> headers;
  } preflights[] = {
      {"", {}},
      {"Access-Control-Request-Private-Network: true",
       {"Access-Control-Allow-Private-Network: true"}},
      {"Access-Control-Request-Local-Network: TRUE", {"Access-Control-Allow-Local-Network: true"}},
      {"Access-Control-Request-Private-Network: false", {}},
  };
  for (const auto& p : preflights) {
    RouteAction action = routed("OPTIONS /result HTTP/1.1\r\n" + p.asked);
    EXPECT_EQ(action.headers, p.headers) << p.asked;
    EXPECT_EQ(action.contentType, "") << p.asked;
  }

  // A stream and a post bring their token.
  EXPECT_EQ(routed("GET /events?token=abc HTTP/1.1").token, "abc");
  EXPECT_EQ(routed("POST /result?token=abc HTTP/1.1").token, "abc");
  EXPECT_EQ(routed("POST /bye?token=abc HTTP/1.1").token, "abc");
}

TEST(RouteTest, WithoutWebSocketsTheUpgradeIsNotFound) {
  EXPECT_EQ(routed("GET /ws HTTP/1.1", false).status, "404 Not Found");
  EXPECT_EQ(routed("GET /events?" + kGoodKey + " HTTP/1.1", false).kind,
            Kind::openEventStream);
}

}  // namespace
}  // namespace nimbrel
