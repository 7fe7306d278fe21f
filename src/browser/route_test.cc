#include "browser/route.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using Kind = RouteAction::Kind;
const std::string kKey = "tEsT-kEy_0123456789abcdefghijklmnopqrstuvwx";
const std::string kGoodKey = "key=" + kKey;

struct Case {
  std::string request;  // the request line and headers, without the final empty line
  Kind kind;
  std::string status;   // for Kind::respond
  std::string body;     // for Kind::respond
};

RouteAction routed(const std::string& bytes, bool webSockets = true) {
  static const Admission admission(kKey);
  std::optional<HTTPRequest> request = HTTPRequest::parse(bytes + "\r\n\r\n");
  EXPECT_TRUE(request) << bytes;
  return route(request.value_or(HTTPRequest{}), {webSockets, &admission});
}

TEST(RouteTest, EachRequestGetsItsAction) {
  const Case cases[] = {
      {"GET /connector.js HTTP/1.1", Kind::respond, "200 OK", ""},
      {"OPTIONS /anything HTTP/1.1", Kind::respond, "204 No Content", ""},
      {"GET /events?" + kGoodKey + "&id=p HTTP/1.1", Kind::openEventStream, "", ""},
      {"GET /ws?" + kGoodKey + "&id=p HTTP/1.1", Kind::openWebSocket, "", ""},
      {"POST /result?" + kGoodKey + " HTTP/1.1", Kind::takeResult, "", ""},
      {"POST /visibility?" + kGoodKey + " HTTP/1.1", Kind::takeVisibility, "", ""},
      // Names that are not this machine are refused before anything else.
      {"GET /connector.js HTTP/1.1\r\nHost: evil.test", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"OPTIONS / HTTP/1.1\r\nHost: rebind.test:47074", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"GET /ws?" + kGoodKey + "&id=p HTTP/1.1\r\nHost: localhost:47074", Kind::openWebSocket,
       "", ""},
      // Unknown routes and methods.
      {"GET /nothing HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"POST /events?" + kGoodKey + "&id=p HTTP/1.1", Kind::respond, "404 Not Found",
       "not found\n"},
      {"GET /result?" + kGoodKey + " HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      {"get /connector.js HTTP/1.1", Kind::respond, "404 Not Found", "not found\n"},
      // The page's id comes before the key.
      {"GET /events HTTP/1.1", Kind::respond, "400 Bad Request", "missing id\n"},
      {"GET /ws?id= HTTP/1.1", Kind::respond, "400 Bad Request", "missing id\n"},
      {"GET /events?id=p HTTP/1.1", Kind::respond, "403 Forbidden", "forbidden\n"},
      {"GET /ws?key=wrong&id=p HTTP/1.1", Kind::respond, "403 Forbidden", "forbidden\n"},
      {"POST /result HTTP/1.1", Kind::respond, "403 Forbidden", "forbidden\n"},
      {"POST /visibility?key= HTTP/1.1", Kind::respond, "403 Forbidden", "forbidden\n"},
      // A browser that names no origin (an <iframe> or <object> pointed at a page route) gets
      // nothing on any page route, key or not; its script and preflight are as for anyone.
      {"GET /events?" + kGoodKey + "&id=p HTTP/1.1\r\nSec-Fetch-Dest: iframe", Kind::respond,
       "403 Forbidden", "forbidden\n"},
      {"GET /ws?" + kGoodKey + "&id=p HTTP/1.1\r\nSec-Fetch-Mode: websocket", Kind::respond,
       "403 Forbidden", "forbidden\n"},
      {"POST /result?" + kGoodKey + " HTTP/1.1\r\nSec-Fetch-Site: cross-site", Kind::respond,
       "403 Forbidden", "forbidden\n"},
      {"POST /visibility?" + kGoodKey + " HTTP/1.1\r\nsec-fetch-dest: object", Kind::respond,
       "403 Forbidden", "forbidden\n"},
      {"GET /events HTTP/1.1\r\nSec-Fetch-Dest: iframe", Kind::respond, "403 Forbidden",
       "forbidden\n"},
      {"GET /events?" + kGoodKey + "&id=p HTTP/1.1\r\nSec-Fetch-Dest: empty\r\nOrigin: null",
       Kind::openEventStream, "", ""},
      {"POST /result?" + kGoodKey + " HTTP/1.1\r\nSec-Fetch-Mode: cors\r\nOrigin: https://a.test",
       Kind::takeResult, "", ""},
      {"GET /connector.js HTTP/1.1\r\nSec-Fetch-Dest: script", Kind::respond, "200 OK", ""},
      {"OPTIONS /result HTTP/1.1\r\nSec-Fetch-Mode: cors", Kind::respond, "204 No Content", ""},
      // Escapes in the path are read as what they stand for.
      {"GET /ev%65nts?" + kGoodKey + "&id=p HTTP/1.1", Kind::openEventStream, "", ""},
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
  // The connector script, never cached.
  RouteAction script = routed("GET /connector.js HTTP/1.1");
  EXPECT_EQ(script.contentType, "text/javascript");
  EXPECT_FALSE(script.body.empty());
  EXPECT_EQ(script.headers, std::vector<std::string>{"Cache-Control: no-store"});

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

  // A page that opens a channel brings its registration, read once from the query.
  RouteAction open = routed("GET /ws?" + kGoodKey +
                            "&id=tab&url=http%3A%2F%2Fsite.test%2F&title=A+page&ua=UA&hidden=true "
                            "HTTP/1.1");
  EXPECT_EQ(open.page,
            (PageRegistration{"tab", "http://site.test/", "A page", "UA", true, kKey, ""}));
  EXPECT_FALSE(routed("GET /events?" + kGoodKey + "&id=t&hidden=yes HTTP/1.1").page.hidden);
}

TEST(RouteTest, WithoutWebSocketsTheUpgradeIsNotFound) {
  EXPECT_EQ(routed("GET /ws?" + kGoodKey + "&id=p HTTP/1.1", false).status, "404 Not Found");
  EXPECT_EQ(routed("GET /events?" + kGoodKey + "&id=p HTTP/1.1", false).kind,
            Kind::openEventStream);
}

}  // namespace
}  // namespace nimbrel
