// The listener over real loopback sockets, on a free port, with a real hub.
#include "browser/browser_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "browser/base/response_head.h"
#include "browser/connector/connector_script.h"
#include "browser/channel/event_stream.h"
#include "core/page_proof.h"
#include "protocol/protocol_error.h"
#include "support/loopback_client.h"
#include "support/page_client.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::waitUntil;

// The page key the listeners of these tests admit.
const std::string kKey = "tEsT-kEy_0123456789abcdefghijklmnopqrstuvwx";

class BrowserListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = PageHub::create();
    hub_->onEvent = [this](const PageEvent& e) {
      std::lock_guard guard(eventsLock_);
      events_.push_back(e);
    };
    BrowserListener::Options options;
    options.pingInterval = 200ms;
    options.pageKey = kKey;
    listener_ = std::make_unique<BrowserListener>(hub_, 0, options);
    ASSERT_TRUE(listener_->start().ok());
    port_ = listener_->localPort();
  }

  // The listener's loop reports page events into this fixture: stop it before the fixture goes.
  void TearDown() override { listener_.reset(); }

  // Registers a page over the fallback (claiming the id of the page named `claim`, when given)
  // and opens its event stream; `name` then stands for the page's id and its token. Waits for
  // the greeting. `origin`, when given, is the Origin of both requests and the page's address.
  std::unique_ptr<LoopbackClient> openStream(const std::string& name,
                                             const std::string& origin = "",
                                             const std::string& claim = "") {
    testing::FallbackRegistration registration = registerPage(origin, claim);
    EXPECT_TRUE(registration.ok()) << registration.answer;
    ids_[name] = registration.id;
    tokens_[name] = registration.token;
    token_ = registration.token;
    auto client = std::make_unique<LoopbackClient>(port_);
    client->send("GET /events?token=" + registration.token + " HTTP/1.1\r\n" +
                 (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n");
    client->readUntil(": connected\n\n");
    return client;
  }

  testing::FallbackRegistration registerPage(const std::string& origin = "",
                                             const std::string& claim = "") {
    testing::PageJoin join;
    join.key = kKey;
    join.id = claim.empty() ? "" : ids_.at(claim);
    join.headers = {};
    if (!origin.empty()) {
      join.headers.push_back("Origin: " + origin);
      join.url = origin + "/p";
    } else {
      join.url = "http://127.0.0.1:8000/p";
    }
    return testing::registerOverHTTP(port_, join);
  }

  // The app's id of the page named `name`.
  std::string id(const std::string& name) { return ids_.at(name); }

  // Runs `code` in page `page` and returns the command id the stream received, with a future
  // for the outcome.
  std::pair<std::string, std::future<PageHub::Outcome>> run(LoopbackClient& stream,
                                                            const std::string& page,
                                                            double timeout = 5) {
    auto promise = std::make_shared<std::promise<PageHub::Outcome>>();
    auto future = promise->get_future();
    size_t before = stream.readUntil("").size();
    hub_->run(ids_.count(page) ? ids_[page] : page, "1+1", timeout, [promise](PageHub::Outcome o) { promise->set_value(o); });
    std::string all = stream.readUntil("\"code\"", 5s, before);
    size_t at = all.find("\"cmdId\":\"", before);
    std::string cmdId = all.substr(at + 9, all.find('"', at + 9) - at - 9);
    return {cmdId, std::move(future)};
  }

  // Posts `body` to `path` with the token of the stream opened last (unless `path` has a query
  // of its own).
  std::string post(const std::string& path, const std::string& body,
                   const std::string& headers = "") {
    LoopbackClient c(port_);
    const std::string target =
        path.find('?') == std::string::npos ? path + "?token=" + token_ : path;
    c.send("POST " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.readAll();
  }

  std::shared_ptr<PageHub> hub_;
  std::unique_ptr<BrowserListener> listener_;
  uint16_t port_ = 0;
  std::mutex eventsLock_;
  std::vector<PageEvent> events_;
  std::map<std::string, std::string> ids_, tokens_;  // a test's name of a page -> its id, token
  std::string token_;                                // of the stream opened last
};

TEST_F(BrowserListenerTest, StartOnATakenPortFailsAndHoldsNothing) {
  BrowserListener second(hub_, port_);
  const Status started = second.start();
  ASSERT_FALSE(started.ok()) << "start() on a taken port succeeded";
  EXPECT_EQ(started.error().code, ProtocolErrorCode::internalFailure);
  EXPECT_EQ(started.error().message,
            "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
  EXPECT_EQ(second.localPort(), 0);
  second.stop();  // nothing to stop: harmless
  // The first listener still serves.
  LoopbackClient c(port_);
  c.send("GET /nothing HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.readAll().find("404 Not Found"), std::string::npos);
}

TEST_F(BrowserListenerTest, StopKeepsOpenStreamsAndStartServesAgain) {
  auto stream = openStream("p1");
  listener_->stop();
  EXPECT_FALSE(LoopbackClient(port_).connected());

  auto [cmdId, outcome] = run(*stream, "p1");
  EXPECT_EQ(post("/result", R"({"cmdId":")" + cmdId + R"(","ok":true,"value":2})").size(), 0u)
      << "no listener, so no answer";
  // The stream still carries commands; the answer comes through the listener started again.
  ASSERT_TRUE(listener_->start().ok());
  port_ = listener_->localPort();
  post("/result", R"({"cmdId":")" + cmdId + R"(","ok":true,"value":2})");
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome.get().value(), "2");
}

TEST_F(BrowserListenerTest, StreamGetsHeadGreetingAndPings) {
  auto stream = openStream("p1");
  const std::string expected =
      responseHead("200 OK", {"Content-Type: text/event-stream",
                                       "Cache-Control: no-cache", "Connection: keep-alive"}) +
      ": connected\n\n: ping\n\n: ping\n\n";
  EXPECT_EQ(stream->readUntil(expected), expected);
  ASSERT_EQ(hub_->list().size(), 1u);
  EXPECT_EQ(hub_->list()[0].url, "http://127.0.0.1:8000/p");
}

TEST_F(BrowserListenerTest, SendsFromOtherThreadsArriveWholeAndInOrder) {
  auto stream = openStream("p1");
  // Sends go through the hub's runs, which call the sink on this (foreign) thread.
  constexpr int kCount = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this, t, page = id("p1")] {
      for (int i = 0; i < kCount; ++i) {
        hub_->run(page, "t" + std::to_string(t) + "_" + std::to_string(i) + std::string(500, 'x'),
                  30, [](PageHub::Outcome) {});
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string all = stream->readUntil("t0_" + std::to_string(kCount - 1) + "x");
  all = stream->readUntil("t1_" + std::to_string(kCount - 1) + "x");
  // Every frame whole, each thread's frames in its call order.
  size_t frames = 0;
  int next[2] = {0, 0};
  for (size_t at = all.find("data: "); at != std::string::npos; at = all.find("data: ", at + 1)) {
    size_t end = all.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string frame = all.substr(at, end - at);
    size_t code = frame.find("\"code\":\"t");
    ASSERT_NE(code, std::string::npos) << frame;
    int thread = frame[code + 9] - '0';
    int index = std::stoi(frame.substr(code + 11));
    EXPECT_EQ(index, next[thread]++);
    EXPECT_NE(frame.find(std::string(500, 'x') + "\"}"), std::string::npos);
    ++frames;
  }
  EXPECT_EQ(frames, 2u * kCount);
}

TEST_F(BrowserListenerTest, ALiveIdIsNotTakenAndIsFreeAgainOnceItsStreamCloses) {
  auto first = openStream("same");
  // A copy of the tab (window.open) claims the live id: it is given one of its own.
  auto copy = openStream("copy", "", "same");
  EXPECT_NE(id("copy"), id("same"));
  copy.reset();
  ASSERT_TRUE(waitUntil([&] { return hub_->list().size() == 1; }, 5s));

  // Two registrations of the same free id race; the second stream to open is told, and not
  // listed.
  first.reset();  // the tab reloads: its old stream goes
  ASSERT_TRUE(waitUntil([&] { return hub_->list().empty(); }, 5s));
  testing::FallbackRegistration one = registerPage("", "same");
  testing::FallbackRegistration two = registerPage("", "same");
  ASSERT_EQ(one.id, id("same"));  // kept: the id is free and was made for this origin
  ASSERT_EQ(two.id, id("same"));
  LoopbackClient reloaded(port_);
  reloaded.send("GET /events?token=" + one.token + " HTTP/1.1\r\n\r\n");
  reloaded.readUntil(": connected\n\n");
  LoopbackClient late(port_);
  late.send("GET /events?token=" + two.token + " HTTP/1.1\r\n\r\n");
  const std::string told = late.readUntil("data: in use\n\n");
  EXPECT_NE(told.find("\r\n\r\nevent: id-in-use\ndata: in use\n\n"), std::string::npos) << told;
  EXPECT_EQ(told.find(": connected"), std::string::npos) << told;
  ASSERT_EQ(hub_->list().size(), 1u);
  EXPECT_EQ(hub_->list()[0].id, id("same"));
  std::lock_guard guard(eventsLock_);
  ASSERT_EQ(events_.size(), 5u);  // same, copy, copy gone, same gone, same again
  EXPECT_EQ(events_[3].kind, PageEvent::Kind::disconnected);
  EXPECT_EQ(events_[4].kind, PageEvent::Kind::connected);
}

TEST_F(BrowserListenerTest, ResultPostsDeliverWhatTheyCarry) {
  auto stream = openStream("p1");
  struct Row {
    std::string body;  // $ID stands for the command id
    std::optional<Result<std::string>> outcome;  // nullopt: nothing delivered
  };
  // Large posts are read on another thread; they end their commands all the same.
  const std::string large = "\"" + std::string(300000, 'x') + "\"";
  const Row rows[] = {
      {R"({"cmdId":"$ID","ok":true,"value":)" + large + "}", Result<std::string>(large)},
      {R"({"cmdId":"$ID","ok":true,"value":)" + large,
       Result<std::string>(ProtocolError{ProtocolErrorCode::pageError,
                                         "The page's result could not be read: the text ends "
                                         "inside an object"})},
      {R"({"cmdId":"$ID","ok":true,"value":[1,])",
       Result<std::string>(ProtocolError{ProtocolErrorCode::pageError,
                                         "The page's result could not be read: unexpected "
                                         "character"})},
      {R"({"cmdId":"$ID","ok":true})", Result<std::string>("null")},
      {R"({"cmdId":"$ID","ok":true,"value":"undefined"})", Result<std::string>("\"undefined\"")},
      {R"({"cmdId":"$ID","ok":true,"value":{"a":[1,2.5,"x"]}})",
       Result<std::string>(R"({"a":[1,2.5,"x"]})")},
      {R"({"cmdId":"$ID","ok":"true","error":"boom"})",
       Result<std::string>(ProtocolError{ProtocolErrorCode::pageError, "boom"})},
      {R"({"cmdId":"$ID","ok":"true"})",
       Result<std::string>(ProtocolError{ProtocolErrorCode::pageError,
                                         "The page reported an error without a message"})},
      {R"({"cmdId":1,"ok":true})", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"(["$ID"])", std::nullopt},
  };
  const std::string okHead =
      responseHead("200 OK", {"Content-Length: 0", "Connection: close"});
  for (const Row& row : rows) {
    auto [cmdId, outcome] = run(*stream, "p1", row.outcome ? 10 : 0.3);
    std::string body = row.body;
    if (size_t at = body.find("$ID"); at != std::string::npos) body.replace(at, 3, cmdId);
    const std::string shown = row.body.substr(0, 60);
    EXPECT_EQ(post("/result", body), okHead) << shown;
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << shown;
    Result<std::string> got = outcome.get();
    if (!got.ok()) {
      // Where a fault was found depends on the length of the id: not compared.
      std::string message = got.error().message;
      message.erase(std::min(message.size(), message.find(" (at byte ")));
      got = ProtocolError{got.error().code, message};
    }
    if (row.outcome) {
      EXPECT_EQ(got, *row.outcome) << shown;
    } else {
      ASSERT_FALSE(got.ok()) << shown;
      EXPECT_EQ(got.error().code, ProtocolErrorCode::timedOut) << shown;
    }
  }
}

TEST_F(BrowserListenerTest, VisibilityPostsNeedAStringIdAndABoolean) {
  auto stream = openStream("p1");
  post("/visibility", R"({"id":"p1","hidden":"true"})");
  post("/visibility", R"({"id":"p1","hidden":1})");
  EXPECT_FALSE(hub_->list()[0].hidden);
  post("/visibility", R"({"id":"p1","hidden":true})");
  EXPECT_TRUE(hub_->list()[0].hidden);
}

// Hostile requests next to friendly ones.
TEST_F(BrowserListenerTest, RefusesRequestsForNamesThatAreNotLoopback) {
  const std::string forbidden = responseHead(
      "403 Forbidden", {"Content-Type: text/plain", "Content-Length: 10", "Connection: close"}) +
      "forbidden\n";
  for (const char* host : {"evil.example", "evil.example:47074", "127.0.0.1.evil.example",
                           "localhost:80x", "[::2]:47074"}) {
    LoopbackClient c(port_);
    c.send(std::string("GET /connector.js HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(c.readAll(), forbidden) << host;
  }
  for (const char* host : {"127.0.0.1:47074", "localhost", "LOCALHOST:1", "[::1]:47074"}) {
    LoopbackClient c(port_);
    c.send(std::string("GET /connector.js HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(c.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << host;
  }
}

TEST_F(BrowserListenerTest, ResultsWithAnOriginAreTakenOnlyFromThePagesOrigin) {
  auto stream = openStream("p1", "http://127.0.0.1:8000");  // its url is http://127.0.0.1:8000/p
  auto [cmdId, outcome] = run(*stream, "p1");
  const std::string body = R"({"cmdId":")" + cmdId + R"(","ok":true,"value":"spoiled"})";
  post("/result", body, "Origin: https://evil.example\r\n");
  post("/result", body, "Origin: http://127.0.0.1:8001\r\n");
  EXPECT_TRUE(hub_->isPending(cmdId));
  post("/result", R"({"cmdId":")" + cmdId + R"(","ok":true,"value":2})",
       "Origin: http://127.0.0.1:8000\r\n");
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome.get().value(), "2");

  post("/visibility", R"({"id":"p1","hidden":true})", "Origin: https://evil.example\r\n");
  EXPECT_FALSE(hub_->list()[0].hidden);
  post("/visibility", R"({"id":"p1","hidden":true})", "Origin: http://127.0.0.1:8000\r\n");
  EXPECT_TRUE(hub_->list()[0].hidden);
}

TEST_F(BrowserListenerTest, LocalNetworkPreflightIsAllowedUnderTheNameAsked) {
  struct Case {
    const char* asked;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"", {}},
      {"Access-Control-Request-Private-Network: true\r\n",
       {"Access-Control-Allow-Private-Network: true"}},
      {"Access-Control-Request-Local-Network: true\r\n",
       {"Access-Control-Allow-Local-Network: true"}},
      {"Access-Control-Request-Local-Network: false\r\n", {}},
      {"Access-Control-Request-Private-Network: true\r\n"
       "Access-Control-Request-Local-Network: true\r\n",
       {"Access-Control-Allow-Private-Network: true", "Access-Control-Allow-Local-Network: true"}},
  };
  for (const Case& c : cases) {
    LoopbackClient client(port_);
    client.send(std::string("OPTIONS /ws HTTP/1.1\r\n") + c.asked + "\r\n");
    std::vector<std::string> headers = c.allowed;
    headers.push_back("Content-Length: 0");
    headers.push_back("Connection: close");
    EXPECT_EQ(client.readAll(), responseHead("204 No Content", headers)) << c.asked;
  }
}

TEST_F(BrowserListenerTest, PageRoutesNeedAProvenToken) {
  const std::string forbidden = responseHead(
      "403 Forbidden", {"Content-Type: text/plain", "Content-Length: 10", "Connection: close"}) +
      "forbidden\n";
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  auto other = openStream("other");  // a second page, and its token
  auto stream = openStream("p1");
  auto [cmdId, outcome] = run(*stream, "p1");
  const std::string result = R"({"cmdId":")" + cmdId + R"(","ok":true,"value":"forged"})";
  const std::string hide = R"({"hidden":true})";
  struct Row {
    std::string request;
    std::string answerStart;
  };
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; };
  auto postTo = [](const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string unknown = testing::pageNonce();
  const Row rows[] = {
      {get("/events?token=" + unknown), forbidden},
      {get("/events?token=" + tokens_["p1"]), forbidden},  // a token opens one stream
      {get("/events?id=intruder&key=" + kKey), badRequest},  // the key is no way in
      {get("/ws?id=intruder&key=" + kKey), badRequest},
      {get("/events"), badRequest},
      {postTo("/result", result), forbidden},
      {postTo("/result?key=" + kKey, result), forbidden},
      {postTo("/result?token=" + unknown, result), forbidden},
      {postTo("/visibility", hide), forbidden},
      {postTo("/visibility?token=" + unknown, hide), forbidden},
      // Another page's token speaks for its own stream only.
      {postTo("/result?token=" + tokens_["other"], result), ok},
      {postTo("/visibility?token=" + tokens_["other"], hide), ok},
      {get("/connector.js"), ok},
      {"OPTIONS /result HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n"},
  };
  for (const Row& row : rows) {
    LoopbackClient c(port_);
    c.send(row.request);
    const std::string answer = c.readAll();
    if (row.answerStart == forbidden) {
      EXPECT_EQ(answer, forbidden) << row.request;
    } else {
      EXPECT_EQ(answer.rfind(row.answerStart, 0), 0u) << row.request << "\n" << answer;
    }
  }
  ASSERT_EQ(hub_->list().size(), 2u) << "no intruder registered";
  ASSERT_TRUE(hub_->page(id("p1")));
  EXPECT_FALSE(hub_->page(id("p1"))->hidden);
  EXPECT_TRUE(hub_->isPending(cmdId)) << "no forged result delivered";

  // The same requests with the stream's token do what they say.
  EXPECT_EQ(post("/visibility", hide).rfind(ok, 0), 0u);
  EXPECT_TRUE(hub_->page(id("p1"))->hidden);
  post("/result", R"({"cmdId":")" + cmdId + R"(","ok":true,"value":2})");
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome.get().value(), "2");

  // The token dies with its stream.
  const std::string token = tokens_["p1"];
  stream.reset();
  ASSERT_TRUE(waitUntil([&] { return !hub_->page(id("p1")); }, 5s));
  EXPECT_EQ(post("/visibility?token=" + token, hide), forbidden);
}

// The fallback's handshake: each way to get it wrong beside the way to get it right.
TEST_F(BrowserListenerTest, RegisterTakesOnlyAFreshNonceAndTheRightProof) {
  auto hello = [&](const std::string& nonce) {
    const std::string answer = testing::postTo(port_, "/hello", R"({"nonce":")" + nonce + "\"}", {});
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  auto registration = [&](const std::string& appNonce, const std::string& pageNonce,
                          const std::string& proof) {
    return testing::postTo(port_, "/register",
                           R"({"nonce":")" + appNonce + R"(","cnonce":")" + pageNonce +
                               R"(","proof":")" + proof +
                               R"(","id":"","url":"u","title":"","ua":"","hidden":false})",
                           {});
  };
  const std::string pageNonce = testing::pageNonce();
  const std::string answer = hello(pageNonce);
  const std::string appNonce = testing::jsonMember(answer, "nonce");
  // The app proved the key over both nonces and the connector it serves.
  EXPECT_EQ(testing::jsonMember(answer, "connector"), ConnectorScript::integrity());
  EXPECT_EQ(testing::jsonMember(answer, "proof"),
            PageProof::appProof(kKey, pageNonce, appNonce, ConnectorScript::integrity()));
  // And it names the address the hello arrived at.
  EXPECT_EQ(testing::jsonMember(answer, "road"),
            PageProof::roadProof(kKey, pageNonce, appNonce,
                                 "http://127.0.0.1:" + std::to_string(port_)));
  const std::string proof = PageProof::pageProof(kKey, appNonce, pageNonce);

  const std::string refused = "HTTP/1.1 403 Forbidden\r\n";
  const struct {
    const char* what;
    std::string appNonce, pageNonce, proof;
  } hostile[] = {
      {"an app nonce never given", testing::pageNonce(), pageNonce, proof},
      {"another page nonce", appNonce, testing::pageNonce(), proof},
      {"the proof of another key", appNonce, pageNonce,
       PageProof::pageProof(std::string(43, 'x'), appNonce, pageNonce)},
  };
  for (const auto& h : hostile) {
    EXPECT_EQ(registration(h.appNonce, h.pageNonce, h.proof).rfind(refused, 0), 0u) << h.what;
  }
  // Each of those spent the nonce it named: the right proof comes too late now.
  EXPECT_EQ(registration(appNonce, pageNonce, proof).rfind(refused, 0), 0u);

  // With a fresh nonce the right proof is taken, once.
  const std::string fresh = testing::jsonMember(hello(pageNonce), "nonce");
  const std::string good = PageProof::pageProof(kKey, fresh, pageNonce);
  const std::string taken = registration(fresh, pageNonce, good);
  EXPECT_EQ(taken.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << taken;
  EXPECT_FALSE(testing::jsonMember(taken.substr(taken.find("\r\n\r\n") + 4), "token").empty());
  EXPECT_EQ(registration(fresh, pageNonce, good).rfind(refused, 0), 0u) << "replayed";

  // A register the app cannot read is refused the same way, says why, and spends the nonce it
  // names with its page nonce.
  const struct {
    std::string members, why;
  } unreadableRegisters[] = {
      {R"("proof":")" + proof + R"(","url":"u","title":7,"ua":"","hidden":false)",
       R"(\"id\" must be a string)"},
      {R"("proof":")" + proof + R"(","id":"","url":"u","title":"","ua":"","hidden":"no")",
       R"(\"hidden\" must be true or false)"},
  };
  for (const auto& u : unreadableRegisters) {
    const std::string spent = testing::jsonMember(hello(pageNonce), "nonce");
    const std::string answer = testing::postTo(
        port_, "/register",
        R"({"nonce":")" + spent + R"(","cnonce":")" + pageNonce + R"(",)" + u.members + "}", {});
    EXPECT_EQ(answer.rfind(refused, 0), 0u) << answer;
    EXPECT_NE(answer.find(u.why), std::string::npos) << answer;
    EXPECT_EQ(registration(spent, pageNonce, PageProof::pageProof(kKey, spent, pageNonce))
                  .rfind(refused, 0),
              0u)
        << "spent by " << u.members;
  }
  // Unreadable hellos and registers.
  const std::string unreadable[] = {"", "{}", R"({"nonce":"short"})", std::string(2000, ' ')};
  for (const std::string& body : unreadable) {
    EXPECT_EQ(testing::postTo(port_, "/hello", body, {}).rfind("HTTP/1.1 400 Bad Request\r\n", 0),
              0u)
        << body.substr(0, 30);
  }
  // Past the 64 KiB an unproven request may send: too large, before it is read.
  EXPECT_EQ(testing::postTo(port_, "/register", std::string(64 * 1024 + 1, ' '), {})
                .rfind("HTTP/1.1 413 Content Too Large\r\n", 0),
            0u);
  EXPECT_TRUE(hub_->list().empty());
}

TEST(BrowserListenerKeylessTest, AListenerWithoutAKeyAdmitsNoPage) {
  auto hub = PageHub::create();
  BrowserListener listener(hub, 0);
  ASSERT_TRUE(listener.start().ok());
  testing::PageJoin join;  // proves the empty key, which admits nothing
  join.headers = {};
  testing::FallbackRegistration registration = testing::registerOverHTTP(listener.localPort(), join);
  EXPECT_FALSE(registration.ok());
  EXPECT_EQ(registration.answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << registration.answer;
  EXPECT_FALSE(testing::joinWebSocket(listener.localPort(), join).welcomed());
  EXPECT_TRUE(hub->list().empty());
}

// Whether this machine has an IPv6 loopback address to bind.
bool hasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// What GET /connector.js over `address` ("127.0.0.1" or "::1") answers; empty when nothing
// accepts the connection.
std::string fetchConnector(const std::string& address, uint16_t port) {
  LoopbackClient client(port, address == "::1" ? AF_INET6 : AF_INET);
  if (!client.connected()) return "";
  client.send("GET /connector.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return client.readAll(5s);
}

// Browsers may try either loopback address for "localhost": the listener holds both, or
// 127.0.0.1 alone with a note when [::1] is taken or missing. (Run the last case where lo has no ::1, e.g. in a network namespace with
// net.ipv6.conf.lo.disable_ipv6=1; elsewhere it is skipped.)
TEST(BrowserListenerAddressTest, ServesTheConnectorOnBothLoopbackAddresses) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  BrowserListener listener(PageHub::create(), 0);
  ASSERT_TRUE(listener.start().ok());
  for (const std::string address : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(fetchConnector(address, listener.localPort()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
        << address;
  }
}

TEST(BrowserListenerAddressTest, AProgramHoldingTheIPv6PortLeavesTheAppOn127001WithANote) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // Another program listens on [::1] alone, on a port free on 127.0.0.1.
  const int squatter = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);
  ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const uint16_t port = ntohs(addr.sin6_port);

  // The app serves on 127.0.0.1 and says why not on [::1]; the program there gets nothing from
  // pages, which join only a program that proves the page key.
  BrowserListener::Options options;
  std::vector<std::string> notes;
  options.note = [&](const std::string& line) { notes.push_back(line); };
  BrowserListener listener(PageHub::create(), port, options);
  ASSERT_TRUE(listener.start().ok());
  EXPECT_EQ(listener.localPort(), port);
  EXPECT_EQ(fetchConnector("127.0.0.1", port).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "another program holds [::1]:" + std::to_string(port) +
                          "; serving pages on 127.0.0.1:" + std::to_string(port) +
                          " only (pages tell that program nothing)");
  listener.stop();

  // Once the program is gone, the port is the app's on both.
  ::close(squatter);
  ASSERT_TRUE(listener.start().ok());
  for (const std::string address : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(fetchConnector(address, port).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << address;
  }
}

TEST(BrowserListenerAddressTest, WithoutAnIPv6LoopbackServesOn127001AloneWithANote) {
  if (hasIPv6Loopback()) GTEST_SKIP() << "this machine has an IPv6 loopback";
  BrowserListener::Options options;
  std::vector<std::string> notes;
  options.note = [&](const std::string& line) { notes.push_back(line); };
  BrowserListener listener(PageHub::create(), 0, options);
  ASSERT_TRUE(listener.start().ok());
  const std::string port = std::to_string(listener.localPort());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("no IPv6 loopback on this machine (")) << notes[0];
  EXPECT_TRUE(notes[0].ends_with("): serving pages on 127.0.0.1:" + port + " only")) << notes[0];
  EXPECT_EQ(fetchConnector("127.0.0.1", listener.localPort()).rfind("HTTP/1.1 200 OK\r\n", 0),
            0u);
}

// The hub may keep a stream after the listener is gone; its sends then report the stream closed.
TEST(BrowserListenerLifetimeTest, StreamsOutliveTheListenerSafely) {
  auto hub = PageHub::create();
  BrowserListener::Options options;
  options.pageKey = kKey;
  auto listener = std::make_unique<BrowserListener>(hub, 0, options);
  ASSERT_TRUE(listener->start().ok());
  testing::PageJoin join;
  join.key = kKey;
  join.headers = {};
  testing::FallbackRegistration registration = testing::registerOverHTTP(listener->localPort(), join);
  ASSERT_TRUE(registration.ok()) << registration.answer;
  LoopbackClient c(listener->localPort());
  c.send("GET /events?token=" + registration.token + " HTTP/1.1\r\n\r\n");
  c.readUntil(": connected\n\n");
  listener.reset();
  std::promise<PageHub::Outcome> outcome;
  hub->run(registration.id, "1", 5, [&](PageHub::Outcome o) { outcome.set_value(o); });
  PageHub::Outcome got = outcome.get_future().get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, ProtocolErrorCode::pageUnreachable);
}

}  // namespace
}  // namespace nimbrel
