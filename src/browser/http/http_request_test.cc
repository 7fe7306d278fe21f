/*
 * Checks how raw bytes become an HTTPRequest and how a response head is written. One table of
 * requests and expected results serves two tests: the first parses each buffer whole, the second
 * hands growing prefixes of the same bytes to HTTPRequestReader and compares it with
 * HTTPRequest::parse at that length. A new row is thus checked both ways without more code.
 * Further tests cover the header fields that route() and requestSource() read, and the exact text
 * of responseHead().
 */
#include "browser/http/http_request.h"

#include <gtest/gtest.h>

#include "browser/base/response_head.h"

namespace nimbrel {
namespace {

using Query = std::map<std::string, std::string>;

struct Expected {
  std::string method;
  std::string path;
  Query query;
  std::string body;
};

struct Case {
  const char* name;
  std::string bytes;
  std::optional<Expected> expected;  // nullopt: parse yields nothing
};

// The letter case of the name and the spaces around 5 must not matter: 3 body bytes leave the
// request incomplete, 5 complete it, and of 7 the last two are left out.
const std::string kPostHead = "POST /result HTTP/1.1\r\ncontent-LENGTH:  5 \r\n\r\n";

// Several rows sit at a limit. A length of 9223372036854775807, the largest int64, is believed and
// the request stays incomplete, while one more does not fit, counts as 0 and gives an empty body.
// Of two query items with one name the later wins, so id=a%20b followed by id=c leaves c.
std::vector<Case> cases() {
  // In the no-break space row the literal is split before the 2 because a hex escape takes in all
  // the hex digits that follow: unsplit, A02 would be read as one value too large for a char.
  return {
      {"simple get", "GET /connector.js HTTP/1.1\r\nHost: x\r\n\r\n",
       Expected{"GET", "/connector.js", {}, ""}},
      {"head not finished", "GET /connector.js HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"lone LF does not end the head", "GET / HTTP/1.1\n\n\n\n", std::nullopt},
      {"lone CR does not split lines",
       "POST /r HTTP/1.1\r\nX: a\rContent-Length: 3\r\n\r\nabc", Expected{"POST", "/r", {}, ""}},
      {"body short", kPostHead + "abc", std::nullopt},
      {"body exact", kPostHead + "abcde", Expected{"POST", "/result", {}, "abcde"}},
      {"bytes beyond the body ignored", kPostHead + "abcdefg",
       Expected{"POST", "/result", {}, "abcde"}},
      {"length not a number counts as 0", "POST /r HTTP/1.1\r\nContent-Length: 5x\r\n\r\nab",
       Expected{"POST", "/r", {}, ""}},
      {"later length replaces earlier",
       "POST /r HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcdef",
       Expected{"POST", "/r", {}, "abcde"}},
      {"empty later length is skipped",
       "POST /r HTTP/1.1\r\nContent-Length: 4\r\nContent-Length:\r\n\r\nabcdef",
       Expected{"POST", "/r", {}, "abcd"}},
      {"blank later length resets to 0",
       "POST /r HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: \r\n\r\nabcdef",
       Expected{"POST", "/r", {}, ""}},
      {"leading colons skipped", "POST /r HTTP/1.1\r\n::Content-Length: 2\r\n\r\nabc",
       Expected{"POST", "/r", {}, "ab"}},
      {"plus sign and tab trimmed", "POST /r HTTP/1.1\r\n\tContent-Length\t:+2\r\n\r\nabc",
       Expected{"POST", "/r", {}, "ab"}},
      {"no-break space trimmed", "POST /r HTTP/1.1\r\nContent-Length:\xC2\xA0" "2\r\n\r\nabc",
       Expected{"POST", "/r", {}, "ab"}},
      {"negative length reads as no body", "POST /r HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc",
       Expected{"POST", "/r", {}, ""}},
      {"most negative length", "POST /r HTTP/1.1\r\nContent-Length: -9223372036854775808\r\n\r\n",
       Expected{"POST", "/r", {}, ""}},
      {"length past int64 counts as 0",
       "POST /r HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\nab",
       Expected{"POST", "/r", {}, ""}},
      {"huge length waits", "POST /r HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\nab",
       std::nullopt},
      {"method alone never parses", "GET\r\n\r\n" + std::string(100, 'x'), std::nullopt},
      {"empty first line is the request line", "\r\nGET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"runs of spaces, query decoding",
       "GET  /events?id=a%20b&title=x+y&id=c  HTTP/1.1\r\n\r\n",
       Expected{"GET", "/events", {{"id", "c"}, {"title", "x y"}}, ""}},
      {"leading spaces and tab not a separator", "  GET\t/x /y\r\n\r\n",
       Expected{"GET\t/x", "/y", {}, ""}},
      {"flag without value, escaped plus", "GET /events?flag&v=%2B1 HTTP/1.1\r\n\r\n",
       Expected{"GET", "/events", {{"flag", ""}, {"v", "+1"}}, ""}},
      {"plus kept in the path", "GET /a+b HTTP/1.1\r\n\r\n", Expected{"GET", "/a+b", {}, ""}},
      {"path decoded, fragment dropped", "GET /a%2Fb%20c#frag?x=1 HTTP/1.1\r\n\r\n",
       Expected{"GET", "/a/b c", {}, ""}},
      {"empty query items skipped", "GET /e?&&a=1& HTTP/1.1\r\n\r\n",
       Expected{"GET", "/e", {{"a", "1"}}, ""}},
      {"lower-case method kept", "get /events?id=1 HTTP/1.1\r\n\r\n",
       Expected{"get", "/events", {{"id", "1"}}, ""}},
      {"asterisk runs into the host", "OPTIONS * HTTP/1.1\r\n\r\n",
       Expected{"OPTIONS", "", {}, ""}},
      {"space-free bad escape keeps the raw target", "GET /a%zz?id=1 HTTP/1.1\r\n\r\n",
       Expected{"GET", "/a%zz?id=1", {}, ""}},
      {"character outside the grammar keeps the raw target", "GET /a|b?id=1 HTTP/1.1\r\n\r\n",
       Expected{"GET", "/a|b?id=1", {}, ""}},
      {"invalid UTF-8 replaced", "GET /\xFF HTTP/1.1\r\n\r\n",
       Expected{"GET", "/\xEF\xBF\xBD", {}, ""}},
      {"separator inside the body",
       "POST /r HTTP/1.1\r\nContent-Length: 6\r\n\r\n\r\n\r\nab",
       Expected{"POST", "/r", {}, "\r\n\r\nab"}},
  };
}

TEST(HTTPRequestTest, ParsesTableOfCases) {
  for (const Case& c : cases()) {
    std::optional<HTTPRequest> got = HTTPRequest::parse(c.bytes);
    // A mismatch has to end the test here: past this line got and c.expected are both set or both
    // empty, so the one check below is enough before both are dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->method, c.expected->method) << c.name;
    EXPECT_EQ(got->path, c.expected->path) << c.name;
    EXPECT_EQ(got->query, c.expected->query) << c.name;
    EXPECT_EQ(got->body, c.expected->body) << c.name;
  }
}

// The reader sees the bytes in pieces; every piece boundary must give the same answers as parsing
// the whole buffer each time, including a separator split across two pieces, whether the body is
// copied out (feed) or moved out (take).
TEST(HTTPRequestTest, ReaderAgreesWithParseAtEveryPrefix) {
  for (const Case& c : cases()) {
    // Step 1 visits every prefix length; 2, 3 and 7 cut the four-byte separator in other places or
    // deliver it together with its neighbours.
    for (size_t step : {1u, 2u, 3u, 7u}) {
      HTTPRequestReader reader, taker;
      // Starts with the empty buffer and clamps the last step to the full length: 10 bytes at step
      // 7 are seen at 0, 7 and 10. Each prefix begins at the first byte, so a reader gets
      // everything so far, not just the new piece.
      for (size_t end = 0;; end = std::min(end + step, c.bytes.size())) {
        std::string_view prefix(c.bytes.data(), end);
        std::optional<HTTPRequest> whole = HTTPRequest::parse(prefix);
        std::optional<HTTPRequest> fed = reader.feed(prefix);
        ASSERT_EQ(whole, fed) << c.name << " step " << step << " at " << end;
        // take moves the body out of the buffer it is given, so it gets a copy and c.bytes stays
        // whole for the next steps.
        std::string buffer(prefix);
        ASSERT_EQ(whole, taker.take(buffer)) << c.name << " step " << step << " at " << end;
        // Ends at the first complete request or when no bytes are left; without the second
        // condition a row that never completes would stay at its full length forever.
        if (whole || end == c.bytes.size()) break;
      }
    }
  }
}

TEST(HTTPRequestTest, KeepsHeadersForTheSafetyChecks) {
  auto got = HTTPRequest::parse(
      "OPTIONS /result HTTP/1.1\r\nhost: 127.0.0.1:47074\r\nOrigin: https://a.example\r\n"
      "Access-Control-Request-Private-Network: true\r\n"
      "access-control-request-local-network: TRUE\r\n\r\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "127.0.0.1:47074");
  EXPECT_EQ(got->origin, "https://a.example");
  EXPECT_TRUE(got->wantsPrivateNetwork);
  EXPECT_TRUE(got->wantsLocalNetwork);

  // Absent headers must read as empty optionals, not empty strings: route() skips its host check
  // when no Host came, and isBrowserWithoutOrigin() asks whether Origin came at all.
  auto plain = HTTPRequest::parse("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->host);
  EXPECT_FALSE(plain->origin);
  EXPECT_FALSE(plain->wantsPrivateNetwork);
  EXPECT_FALSE(plain->wantsLocalNetwork);
  EXPECT_FALSE(plain->fetchMetadata);
}

// Any Sec-Fetch-* header marks a browser's request, whatever its letter case or value; a name
// that only looks alike does not.
TEST(HTTPRequestTest, NotesWhetherABrowserSentFetchMetadata) {
  // The prefix must begin the name and have something after it, so "X-Sec-Fetch-Site" and a bare
  // "Sec-Fetch-" both leave the flag false.
  const struct {
    const char* header;
    bool fetchMetadata;
  } rows[] = {
      {"Sec-Fetch-Site: cross-site", true},
      {"sec-fetch-mode: websocket", true},
      {"SEC-FETCH-DEST: iframe", true},
      {"Sec-Fetch-Storage-Access: none", true},
      {"Sec-Fetch-Whatever-Comes-Next: ?1", true},
      {"Sec-Fetch: site", false},
      {"Sec-Fetch-: x", false},
      {"X-Sec-Fetch-Site: cross-site", false},
      {"Sec-WebSocket-Key: abc", false},
  };
  for (const auto& row : rows) {
    auto got =
        HTTPRequest::parse(std::string("GET /events HTTP/1.1\r\n") + row.header + "\r\n\r\n");
    ASSERT_TRUE(got) << row.header;
    EXPECT_EQ(got->fetchMetadata, row.fetchMetadata) << row.header;
  }
}

TEST(ResponseHeadTest, WritesStatusCrossOriginLinesThenHeaders) {
  // The whole text is compared, so the order of the lines and the closing blank line count too. No
  // Content-Length is added; a caller that needs one passes it, as below.
  EXPECT_EQ(responseHead("200 OK", {}),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Headers: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "\r\n");
  EXPECT_EQ(responseHead("204 No Content", {"Content-Length: 0", "Connection: close"}),
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Headers: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

}  // namespace
}  // namespace nimbrel
