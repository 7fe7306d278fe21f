// The WebSocket route of a listener on a free port with a short ping interval: the handshake
// (each hostile case beside the friendly one), the ids the app decides, and pages that answer
// the pings stay while pages that do not are dropped.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "browser/browser_listener.h"
#include "browser/intake/result_intake.h"
#include "core/page_proof.h"
#include "support/page_client.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::JoinedSocket;
using testing::PageJoin;
using testing::RawWebSocket;
using testing::waitUntil;

const std::string kKey = "tEsT-kEy_0123456789abcdefghijklmnopqrstuvwx";

class WebSocketSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrowserListener::Options options;
    options.pingInterval = 100ms;
    options.pageKey = kKey;
    listener_ = std::make_unique<BrowserListener>(hub_, 0, options);
    ASSERT_TRUE(listener_->start().ok());
  }
  void TearDown() override { listener_.reset(); }

  PageJoin join(const std::string& claimed = "", const std::string& origin = "") {
    PageJoin page;
    page.key = kKey;
    page.id = claimed;
    page.headers = {"Host: 127.0.0.1"};
    if (!origin.empty()) {
      page.headers.push_back("Origin: " + origin);
      page.url = origin + "/p";
    }
    return page;
  }

  // A page joined over the WebSocket; its id in `id`.
  std::unique_ptr<RawWebSocket> open(std::string* id = nullptr) {
    JoinedSocket joined = testing::joinWebSocket(listener_->localPort(), join());
    EXPECT_TRUE(joined.welcomed()) << joined.failure;
    if (id) *id = joined.id;
    return std::move(joined.ws);
  }

  std::shared_ptr<PageHub> hub_ = PageHub::create();
  std::unique_ptr<BrowserListener> listener_;
};

TEST_F(WebSocketSessionTest, PagesThatAnswerPingsStayAndSilentOnesAreDropped) {
  std::string answers;
  auto answering = open(&answers);
  auto silent = open();
  silent->answerPings = false;
  ASSERT_TRUE(waitUntil([&] { return hub_->list().size() == 2; }, 5s));

  // Several ping intervals pass; the answering page keeps its place.
  int pings = 0;
  for (int i = 0; i < 50 && pings < 5; ++i) {
    std::optional<RawWebSocket::Frame> frame = answering->read(2s);
    ASSERT_TRUE(frame) << "no ping after " << pings;
    if (frame->opcode == RawWebSocket::kPing) ++pings;
  }
  EXPECT_EQ(pings, 5);
  EXPECT_TRUE(silent->waitClosed(5s));
  EXPECT_TRUE(waitUntil([&] { return hub_->list().size() == 1; }, 5s));
  ASSERT_EQ(hub_->list().size(), 1u);
  EXPECT_EQ(hub_->list()[0].id, answers);
}

// Browsers let a page back in at once after a restart only when its WebSocket ended with a close
// frame.
TEST_F(WebSocketSessionTest, AListenerGoingAwaySendsEachPageACloseFrame) {
  auto page = open();
  ASSERT_TRUE(waitUntil([&] { return hub_->list().size() == 1; }, 5s));
  listener_.reset();
  std::optional<RawWebSocket::Frame> frame;
  do {
    frame = page->read(2s);
  } while (frame && frame->opcode == RawWebSocket::kPing);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, RawWebSocket::kClose);
  EXPECT_EQ(frame->payload, std::string("\x03\xE9", 2));  // 1001, going away
}

TEST_F(WebSocketSessionTest, WithoutWebSocketsTheRouteIsNotFound) {
  BrowserListener::Options options;
  options.webSockets = false;
  options.pageKey = kKey;
  BrowserListener plain(hub_, 0, options);
  ASSERT_TRUE(plain.start().ok());
  RawWebSocket client(plain.localPort(), "/ws", {"Host: 127.0.0.1"});
  EXPECT_EQ(client.response().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << client.response();
  EXPECT_TRUE(hub_->list().empty());
}

// What the app sends a page before it proves the key, and what it takes.
TEST_F(WebSocketSessionTest, OnlyAPageThatProvesTheKeyIsWelcomed) {
  const uint16_t port = listener_->localPort();
  // The friendly case: welcomed under an id the app made, and listed.
  JoinedSocket friendly = testing::joinWebSocket(port, join());
  ASSERT_TRUE(friendly.welcomed()) << friendly.failure;
  EXPECT_TRUE(PageProof::idBelongsTo(kKey, "", friendly.id)) << friendly.id;
  ASSERT_TRUE(waitUntil([&] { return hub_->page(friendly.id).has_value(); }, 5s));

  // A page with another key learns nothing it could use: the app's proof does not check out
  // for it, and its own proof is refused with 4403.
  PageJoin stranger = join();
  stranger.key = std::string(43, 'x');
  JoinedSocket wrongKey = testing::joinWebSocket(port, stranger);
  EXPECT_EQ(wrongKey.failure, "wrong app proof");
  {
    RawWebSocket ws(port, "/ws", {"Host: 127.0.0.1"});
    const std::string nonce = testing::pageNonce();
    ws.send(testing::helloMessage(nonce));
    const std::optional<std::string> challenge = ws.readText();
    ASSERT_TRUE(challenge);
    PageJoin honest = join();
    std::string registration = testing::registerMessageFor(*challenge, nonce, honest);
    ASSERT_FALSE(registration.empty());
    // The same registration with the proof of another key.
    const std::string proof = testing::jsonMember(registration, "proof");
    registration.replace(registration.find(proof), proof.size(),
                         PageProof::pageProof(stranger.key, testing::jsonMember(*challenge, "nonce"),
                                              nonce));
    ws.send(registration);
    std::optional<RawWebSocket::Frame> close;
    do close = ws.read(); while (close && close->opcode != RawWebSocket::kClose);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload.substr(0, 2), "\x11\x33");  // 4403
  }

  // Out of turn, unreadable or too large before the welcome: the connection just ends.
  const std::string hello = testing::helloMessage(testing::pageNonce());
  const struct {
    const char* what;
    std::vector<std::string> messages;
  } hostile[] = {
      {"a second hello", {hello, hello}},
      {"a register first", {R"({"type":"register","proof":"x","id":"","url":"u","title":"",)"
                            R"("ua":"","hidden":false})"}},
      {"a command result first", {R"({"type":"result","cmdId":"c1-x","ok":true,"value":1})"}},
      {"not JSON", {"hello"}},
      {"a short nonce", {R"({"type":"hello","nonce":"abc"})"}},
      {"a message over 64 KiB", {std::string(64 * 1024 + 1, ' ')}},
  };
  for (const auto& h : hostile) {
    RawWebSocket ws(port, "/ws", {"Host: 127.0.0.1"});
    for (const std::string& message : h.messages) ws.send(message);
    EXPECT_TRUE(ws.waitClosed(5s)) << h.what;
  }
  EXPECT_EQ(hub_->list().size(), 1u);
  EXPECT_TRUE(friendly.ws->readText(100ms) == std::nullopt);  // and the page was not disturbed
}

TEST_F(WebSocketSessionTest, AHandshakeNotFinishedInTimeIsClosed) {
  BrowserListener::Options options;
  options.pageKey = kKey;
  options.limits.requestDeadline = 300ms;
  BrowserListener quick(hub_, 0, options);
  ASSERT_TRUE(quick.start().ok());
  RawWebSocket silent(quick.localPort(), "/ws", {"Host: 127.0.0.1"});
  ASSERT_TRUE(silent.upgraded());
  RawWebSocket halfway(quick.localPort(), "/ws", {"Host: 127.0.0.1"});
  halfway.send(testing::helloMessage(testing::pageNonce()));
  EXPECT_TRUE(halfway.readText());  // the challenge, never answered
  EXPECT_TRUE(silent.waitClosed(3s));
  EXPECT_TRUE(halfway.waitClosed(3s));
}

// Ids stay with the origin that registered them, across a restart with the same key; any
// other claim gets a new id.
TEST_F(WebSocketSessionTest, AClaimedIdIsKeptOnlyForItsOwnOriginAndWhileNoPageHoldsIt) {
  const uint16_t port = listener_->localPort();
  const std::string site = "https://a.example", other = "https://b.example";
  JoinedSocket first = testing::joinWebSocket(port, join("", site));
  ASSERT_TRUE(first.welcomed()) << first.failure;
  const std::string id = first.id;
  // Held by a live page: a copy of the tab gets its own id.
  JoinedSocket copy = testing::joinWebSocket(port, join(id, site));
  ASSERT_TRUE(copy.welcomed()) << copy.failure;
  EXPECT_NE(copy.id, id);
  first.ws->close();
  ASSERT_TRUE(waitUntil([&] { return !hub_->page(id); }, 5s));

  // The app restarts with the same key.
  listener_.reset();
  copy.ws.reset();
  BrowserListener::Options options;
  options.pageKey = kKey;
  listener_ = std::make_unique<BrowserListener>(hub_, 0, options);
  ASSERT_TRUE(listener_->start().ok());
  const struct {
    std::string origin;
    std::string claimed;
    bool kept;
  } claims[] = {
      {other, id, false},               // another site retrying with the id it read
      {"", id, false},                  // a program without an Origin
      {site, id.substr(0, 9) + "AAAAAAAA", false},  // a tag made up
      {site, "chosen-by-page", false},
      {site, id, true},                 // the real tab comes back and keeps it
  };
  for (const auto& c : claims) {
    JoinedSocket joined = testing::joinWebSocket(listener_->localPort(), join(c.claimed, c.origin));
    ASSERT_TRUE(joined.welcomed()) << c.origin << " " << joined.failure;
    EXPECT_EQ(joined.id == c.claimed, c.kept) << c.origin << " claimed " << c.claimed;
    EXPECT_TRUE(PageProof::idBelongsTo(kKey, c.origin, joined.id)) << joined.id;
    joined.ws->close();
    ASSERT_TRUE(waitUntil([&] { return !hub_->page(joined.id); }, 5s));
  }

  // A new key (a reset) ends every id.
  listener_.reset();
  options.pageKey = std::string(43, 'n');
  listener_ = std::make_unique<BrowserListener>(hub_, 0, options);
  ASSERT_TRUE(listener_->start().ok());
  PageJoin afterReset = join(id, site);
  afterReset.key = options.pageKey;
  JoinedSocket rejoined = testing::joinWebSocket(listener_->localPort(), afterReset);
  ASSERT_TRUE(rejoined.welcomed()) << rejoined.failure;
  EXPECT_NE(rejoined.id, id);
}

// Clients that prove nothing cannot take the shared byte budget from a registered page: before
// the welcome a connection's bytes are its own small allowance.
TEST_F(WebSocketSessionTest, UnprovenSocketsAnnouncingLargeMessagesLeaveThePagesBudget) {
  BrowserListener::Options options;
  options.pageKey = kKey;
  options.limits.byteBudget = 2 * 1024 * 1024;
  BrowserListener small(hub_, 0, options);
  ASSERT_TRUE(small.start().ok());
  PageJoin page = join();
  JoinedSocket joined = testing::joinWebSocket(small.localPort(), page);
  ASSERT_TRUE(joined.welcomed()) << joined.failure;
  std::vector<std::unique_ptr<RawWebSocket>> strangers;
  // Together they send more than the whole budget.
  for (int i = 0; i < 40; ++i) {
    strangers.push_back(std::make_unique<RawWebSocket>(small.localPort(), "/ws",
                                                       std::vector<std::string>{"Host: 127.0.0.1"}));
    strangers.back()->sendHeadOnly(8 * 1024 * 1024);
    strangers.back()->sendRaw(std::string(60 * 1024, 'x'));
  }
  std::this_thread::sleep_for(200ms);
  // The page's result of 900 KiB still fits in the budget.
  std::promise<PageHub::Outcome> outcome;
  hub_->run(joined.id, "big", 10, [&](PageHub::Outcome o) { outcome.set_value(std::move(o)); });
  const std::optional<std::string> command = joined.ws->readText();
  ASSERT_TRUE(command);
  const std::string cmdId = testing::jsonMember(*command, "cmdId");
  joined.ws->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":")" +
                  std::string(900 * 1024, 'v') + "\"}");
  std::future<PageHub::Outcome> got = outcome.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  PageHub::Outcome result = got.get();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().size(), 900 * 1024 + 2);
}

// A string value sent as itself, in the message after its result's head, comes out as the JSON
// text the page's JSON.stringify would have written: quote, backslash and control characters
// escaped (\u00XX in lower case), everything else as it is. Short ones are taken on the loop,
// long ones on the reader pool. A binary message in between, or a string for a command that
// did not go down this socket, answers nothing.
TEST_F(WebSocketSessionTest, AStringValueSentAsItselfComesOutAsItsJSONText) {
  // Pings far apart: the page here reads only its commands, and a large message takes a while
  // under a sanitizer.
  BrowserListener::Options options;
  options.pageKey = kKey;
  BrowserListener listener(hub_, 0, options);
  ASSERT_TRUE(listener.start().ok());
  JoinedSocket joined = testing::joinWebSocket(listener.localPort(), join());
  ASSERT_TRUE(joined.welcomed()) << joined.failure;
  const std::string id = joined.id;
  std::unique_ptr<RawWebSocket>& ws = joined.ws;
  auto command = [&](std::promise<PageHub::Outcome>& outcome) {
    hub_->run(id, "s", 10, [&](PageHub::Outcome o) { outcome.set_value(std::move(o)); });
    const std::optional<std::string> text = ws->readText();
    return text ? testing::jsonMember(*text, "cmdId") : std::string();
  };
  auto head = [](const std::string& cmdId) {
    return R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"string":true})";
  };
  const std::string tricky = "a\"b\\c\n\t\x01\x1f\x7f/\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80";
  const std::string trickyJSON =
      "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f/\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"";
  const std::string large(ResultIntake::kReadAwayStringBytes + 200 * 1024, 'y');  // read on another thread
  const struct {
    std::string value, json;
  } cases[] = {{tricky, trickyJSON}, {large + tricky, "\"" + large + trickyJSON.substr(1)}};
  for (const auto& c : cases) {
    std::promise<PageHub::Outcome> outcome;
    const std::string cmdId = command(outcome);
    ASSERT_FALSE(cmdId.empty());
    // Neither a string for some other command nor a binary message in between answers it: the
    // command ends with the value that follows its last head.
    ws->send(head("c999-other"));
    ws->send(c.value);
    ws->send(head(cmdId));
    ws->send("not the value", RawWebSocket::kBinary);
    ws->send("\"not the value either\"");
    std::future<PageHub::Outcome> got = outcome.get_future();
    ws->send(head(cmdId));
    ws->send(c.value);
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    PageHub::Outcome result = got.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value(), c.json);
  }
  // A string whose JSON text would pass the limit on a result is answered as too large.
  std::promise<PageHub::Outcome> outcome;
  const std::string cmdId = command(outcome);
  ws->send(head(cmdId));
  ws->send(std::string(2 * 1024 * 1024, '\x01'));
  std::future<PageHub::Outcome> got = outcome.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  PageHub::Outcome result = got.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "the result is larger than 8 MiB; return less (for example a slice or a summary)");
}

// The head of a long string tells the session how many bytes are sure to come, and the kernel
// gathers them before it wakes the read. The string still arrives whole when it comes in pieces
// with pauses, and when the page said more than it sent, the string is taken at the next ping
// (the page, which reads no pings here, counts as there).
TEST_F(WebSocketSessionTest, AStringWhoseHeadSaysItsLengthIsTakenHoweverItsBytesCome) {
  std::string id;
  std::unique_ptr<RawWebSocket> ws = open(&id);
  ASSERT_TRUE(ws);
  // A frame's payload as sent after RawWebSocket::sendHeadOnly(), whose mask is 1 2 3 4.
  auto masked = [](std::string bytes, size_t offset) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= static_cast<char>(1 + (offset + i) % 4);
    return bytes;
  };
  const struct {
    size_t said, sent, pieces;
  } cases[] = {{300000, 300000, 3}, {300000, 100000, 1}, {600000, 600000, 1}};
  for (const auto& c : cases) {
    std::promise<PageHub::Outcome> outcome;
    hub_->run(id, "s", 10, [&](PageHub::Outcome o) { outcome.set_value(std::move(o)); });
    const std::optional<std::string> command = ws->readText();
    ASSERT_TRUE(command);
    ws->send(R"({"type":"result","cmdId":")" + testing::jsonMember(*command, "cmdId") +
             R"(","ok":true,"string":true,"length":)" + std::to_string(c.said) + "}");
    std::this_thread::sleep_for(30ms);  // the session reads the head, then waits for the string
    const std::string value(c.sent, 'y');
    ws->sendHeadOnly(value.size());
    const size_t piece = value.size() / c.pieces;
    for (size_t at = 0; at < value.size(); at += piece) {
      ws->sendRaw(masked(value.substr(at, piece), at));
      std::this_thread::sleep_for(30ms);
    }
    std::future<PageHub::Outcome> got = outcome.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << c.said << " said, " << c.sent;
    PageHub::Outcome result = got.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value(), "\"" + value + "\"");
  }
}

}  // namespace
}  // namespace nimbrel
