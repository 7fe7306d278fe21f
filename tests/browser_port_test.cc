// Black-box tests of the running application's loopback port for browser pages, over raw
// sockets: exact response bytes for every route, the read limits, and pages that come and go.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "browser/base/response_head.h"
#include "browser/browser_listener.h"
#include "browser/connector/connector_script.h"
#include "support/page_client.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

// Starts the real application in a temporary home and plays its browser pages by writing HTTP
// bytes to a fixed port. The fixture registers a page with the application's key, keeps the id and
// token it gets back under a name chosen by the test, and opens the page's event stream with that
// token. What the application believes is checked through a second channel, its Unix socket, which
// lists the pages and carries evals. The port is the same for every run, so SetUp must first prove
// that the process answering there is the one this test started.
constexpr uint16_t kPort = 47074;

// Sends `request` on a fresh connection and returns everything until the application closes it.
std::string exchange(const std::string& request) {
  // A failed connection returns a marker text instead of stopping the test, so a comparison with
  // an expected reply fails and shows the cause.
  int fd = connectLoopback(kPort);
  if (fd < 0) return "<no connection>";
  sendAll(fd, request);
  std::string reply = readUntilClosed(fd, 10s);
  ::close(fd);
  return reply;
}

// Reads from `fd` until `needle` has arrived or `timeout` passes; returns what was read.
std::string readUntil(int fd, const std::string& needle, std::string& seen,
                      std::chrono::milliseconds timeout = 10s) {
  // The deadline is fixed before the loop, so a peer that sends a few bytes at a time cannot
  // extend the wait. A needle already in `seen` returns at once without reading.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is tested before poll() because a negative timeout would make poll() wait
    // without end. Timeout, error and a closed peer all leave the loop the same way, so a caller
    // must look in `seen` to learn whether the needle came.
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// Expected heads are built by responseHead, so a change to its format changes the expectations
// here as well. Header order counts, because replies are compared as whole strings.
std::string head(std::string_view status, const std::vector<std::string>& headers) {
  return responseHead(status, headers);
}

class BrowserPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application has to be started before its key is read, since the key is made in the home
    // folder by that process.
    app_ = startApp(home_);
    key_ = pageKeyIn(home_);
    ASSERT_FALSE(key_.empty()) << "the application made no page key";
    // Another running nimbrel may hold the port: make sure a stream opened there reaches ours.
    int probe = openStream("port-probe");
    // The probe page is registered through the port but looked up through the socket in this
    // test's own home, so it can only show up there if both belong to the same process.
    const std::vector<std::string> probeOnly{ids_["port-probe"]};
    ASSERT_TRUE(waitUntil([&] { return listedIDs() == probeOnly; }, 5s))
        << "the application under test does not listen on 127.0.0.1:47074";
    ::close(probe);
    // Waiting for the probe to disappear lets each test begin with no pages, which the exact list
    // comparisons and the eval without a page id rely on.
    ASSERT_TRUE(waitUntil([&] { return listedIDs().empty(); }));
  }

  // Registers a page over the fallback and opens its event stream; `name` then stands for its
  // id and its token. Returns the stream's descriptor once the greeting has arrived.
  int openStream(const std::string& name) {
    PageJoin join;
    join.key = key_;
    // Failures here are reported with EXPECT because gtest's ASSERT macros need a function
    // returning void. The caller owns the returned descriptor, and closing it is what unregisters
    // the page.
    FallbackRegistration registration = registerOverHTTP(47074, join);
    EXPECT_TRUE(registration.ok()) << registration.answer;
    ids_[name] = registration.id;
    tokens_[name] = registration.token;
    int fd = openRaw(kPort, "GET /events?token=" + registration.token +
                                " HTTP/1.1\r\nHost: 127.0.0.1:47074\r\n\r\n");
    std::string seen;
    readUntil(fd, ": connected\n\n", seen);
    return fd;
  }

  std::vector<std::string> listedIDs() {
    auto reply = unixExchange(socketPathIn(home_), "{\"op\":\"list_pages\"}\n");
    std::vector<std::string> ids;
    // No reply gives an empty list, the same result as a reply with no pages.
    if (!reply) return ids;
    const boost::json::value response = boost::json::parse(*reply);
    for (const auto& page : response.at("pages").as_array()) {
      ids.emplace_back(page.at("id").as_string());
    }
    return ids;
  }

  // Members are destroyed in reverse order, so the process object goes before the folder that the
  // process uses as its home.
  TempDir home_;
  std::unique_ptr<ChildProcess> app_;
  std::string key_;  // the application's page key
  std::map<std::string, std::string> ids_, tokens_;  // a test's name of a page -> id, token
};

TEST_F(BrowserPortTest, AnswersEveryRouteWithExactBytes) {
  const std::string closeHeaders = "Connection: close";
  // Each Content-Length counts the final line feed: "not found" has 9 characters and announces 10,
  // "token expected" has 14 and announces 15.
  const std::string notFound =
      head("404 Not Found",
           {"Content-Type: text/plain", "Content-Length: 10", "Connection: close"}) +
      "not found\n";
  const std::string noToken =
      head("400 Bad Request",
           {"Content-Type: text/plain", "Content-Length: 15", "Connection: close"}) +
      "token expected\n";
  const std::string noQuery =
      head("400 Bad Request",
           {"Content-Type: text/plain", "Content-Length: 18", "Connection: close"}) +
      "no query expected\n";
  const std::string noContent =
      head("204 No Content", {"Content-Length: 0", "Connection: close"});
  const std::string forbidden =
      head("403 Forbidden",
           {"Content-Type: text/plain", "Content-Length: 10", "Connection: close"}) +
      "forbidden\n";
  const std::string ok = head("200 OK", {"Content-Length: 0", "Connection: close"});
  const std::string script(ConnectorScript::source);
  // A HEAD request expects this head alone, still announcing the script's full size, while GET
  // expects the same head followed by the script.
  const std::string connectorHead =
      head("200 OK", {"Cache-Control: no-store", "Content-Type: text/javascript",
                      "Content-Length: " + std::to_string(script.size()), "Connection: close"});
  const std::string connector = connectorHead + script;
  auto scriptHead = [&](std::string_view text) {
    return head("200 OK", {"Cache-Control: no-store", "Content-Type: text/javascript",
                           "Content-Length: " + std::to_string(text.size()),
                           "Connection: close"});
  };
  const std::string loaderText(ConnectorScript::loader);
  const std::string loader = scriptHead(loaderText);
  const std::string firstLoaderText(ConnectorScript::firstLoader);
  const std::string firstLoader = scriptHead(firstLoaderText);

  // The stream stays open through all the rows so that the tab's token remains live for the posts.
  // Opening it has already used the token for /events, which is why a second GET with it is
  // expected to be forbidden.
  int stream = openStream("tab");
  // The length is taken from the body, so a "{}" body is sent with Content-Length 2.
  auto post = [](const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string tokened = "?token=" + tokens_["tab"];
  // All rows run in order against one application. Posts with a live token expect 200 even when
  // the body is not JSON, lacks a cmdId or names an unknown command.
  const struct {
    std::string request;
    std::string reply;
  } rows[] = {
      {"OPTIONS /events HTTP/1.1\r\n\r\n", noContent},
      {"OPTIONS /anything?x=1 HTTP/1.1\r\n\r\n", noContent},
      {"GET /connector.js HTTP/1.1\r\nHost: 127.0.0.1:47074\r\n\r\n", connector},
      {"HEAD /connector.js HTTP/1.1\r\nHost: 127.0.0.1:47074\r\n\r\n", connectorHead},
      {"GET /loader-2.js HTTP/1.1\r\n\r\n", loader + loaderText},
      {"HEAD /loader-2.js HTTP/1.1\r\n\r\n", loader},
      {"GET /loader-1.js HTTP/1.1\r\n\r\n", firstLoader + firstLoaderText},
      {"HEAD /loader-1.js HTTP/1.1\r\n\r\n", firstLoader},
      {"GET /events HTTP/1.1\r\n\r\n", noToken},
      {"GET /events?id=&url=x HTTP/1.1\r\n\r\n", noToken},
      {"GET /ws?key=" + key_ + "&id=x HTTP/1.1\r\n\r\n", noQuery},
      {post("/result" + tokened, R"({"cmdId":"c999","ok":true,"value":1})"), ok},
      {post("/result" + tokened, "not json"), ok},
      {post("/result" + tokened, R"({"ok":true})"), ok},
      {post("/visibility" + tokened, R"({"hidden":"yes"})"), ok},
      {post("/visibility" + tokened, R"({"id":"nobody"})"), ok},
      {post("/visibility" + tokened, "[]"), ok},
      // Without a token, or with one the app did not give, no page route answers; the page key
      // is no way in.
      {"GET /events?token=x HTTP/1.1\r\n\r\n", forbidden},
      {"GET /events?token=" + tokens_["tab"] + " HTTP/1.1\r\n\r\n", forbidden},  // used
      {post("/result", R"({"cmdId":"c1","ok":true,"value":1})"), forbidden},
      {post("/result?key=" + key_, R"({"cmdId":"c1","ok":true,"value":1})"), forbidden},
      {post("/result?token=" + key_, R"({"cmdId":"c1","ok":true,"value":1})"), forbidden},
      {post("/visibility", R"({"hidden":true})"), forbidden},
      {post("/bye", "{}"), forbidden},
      {post("/bye?token=" + key_, "{}"), forbidden},
      {"GET /result HTTP/1.1\r\n\r\n", notFound},
      {"POST /events?id=x HTTP/1.1\r\n\r\n", notFound},
      {"PUT /connector.js HTTP/1.1\r\n\r\n", notFound},
      {"get /events?id=x HTTP/1.1\r\n\r\n", notFound},
      {"GET /Connector.js HTTP/1.1\r\n\r\n", notFound},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(exchange(row.request), row.reply) << row.request.substr(0, 40);
  }
  ::close(stream);
}

TEST_F(BrowserPortTest, RefusesARequestThatPassesEightMebibytes) {
  int fd = connectLoopback(kPort);
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /result HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n");
  const std::string chunk(64 * 1024, 'x');
  // The loop stops after 144 chunks of 64 KiB, or sooner if a send fails. That is 9437184 bytes,
  // past the limit of 8388608 but short of the announced 20000000, so the reply can never be the
  // answer to a completed request.
  for (size_t sent = 0; sent < 9 * 1024 * 1024 && sendAll(fd, chunk);) sent += chunk.size();
  // Refused as soon as its head announced the size; what the client still sends is read and
  // dropped, so that the refusal reaches it.
  EXPECT_EQ(readUntilClosed(fd, 10s).rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u);
  ::close(fd);
}

TEST_F(BrowserPortTest, SilentClientKeepsItsConnection) {
  int fd = connectLoopback(kPort);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // poll() would return 1 for data and for a close alike, so 0 rules out both. The 1.5 seconds
  // stay well below the ten after which the load test expects silent connections to be closed.
  EXPECT_EQ(::poll(&p, 1, 1500), 0) << "the application closed or answered a silent client";
  sendAll(fd, "GET /nothing HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readUntilClosed(fd, 10s).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  ::close(fd);
}

TEST_F(BrowserPortTest, ClosedStreamUnregistersItsPageOnly) {
  int first = openStream("tab1");
  int other = openStream("tab2");
  // The comparison includes order: the page registered first is expected first.
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{ids_["tab1"], ids_["tab2"]}));

  ::close(first);
  // The application notices a closed stream in its own time, so the list is polled rather than
  // read once.
  EXPECT_TRUE(waitUntil([&] { return listedIDs() == std::vector<std::string>{ids_["tab2"]}; }));

  ::close(other);
  EXPECT_TRUE(waitUntil([&] { return listedIDs().empty(); }));
}

TEST_F(BrowserPortTest, EvalTravelsThroughTheStreamAndBack) {
  int stream = openStream("tab1");
  // The socket exchange blocks until the eval is answered, so it runs on another thread while this
  // one acts as the page. The request names no page, which works because only one is connected.
  auto reply = std::async(std::launch::async, [&] {
    return unixExchange(socketPathIn(home_), "{\"op\":\"eval\",\"code\":\"return 1+1\"}\n");
  });
  std::string seen;
  // The needle is the end of a JSON object whose last value is a string, followed by the blank
  // line that ends an event.
  readUntil(stream, "\"}\n\n", seen);
  // The 6 skips "data: ", and the resize then cuts at the blank line, leaving only the JSON text.
  auto frame = seen.substr(seen.find("data: ") + 6);
  frame.resize(frame.find("\n\n"));
  auto command = boost::json::parse(frame).as_object();
  EXPECT_EQ(command.at("code").as_string(), "return 1+1");
  const std::string cmdId(command.at("cmdId").as_string());
  // The page must return the cmdId it was sent, since that ties the result to the waiting eval.
  // The number 2 sent here reaches the helper as the string "2".
  const std::string body = R"({"cmdId":")" + cmdId + R"(","ok":true,"value":2})";
  const std::string target = "POST /result?token=" + tokens_["tab1"] + " HTTP/1.1\r\n";
  // Both posts carry the same token and body and differ only in the Origin header.
  exchange(target + "Origin: null\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);  // another origin than the registration's: refused
  exchange(target + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The wait is bounded so that a lost result is reported together with the stream's text. The
  // future's destructor still blocks until the exchange returns, which keeps the captured fixture
  // valid for that thread.
  ASSERT_EQ(reply.wait_for(15s), std::future_status::ready) << seen;
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"2\"}\n");
  ::close(stream);
}

}  // namespace
}  // namespace nimbrel::testing
