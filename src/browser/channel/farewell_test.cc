// Why a channel lets its page go, told in the channel's own way. The user disconnects pages: from
// the app (the hub's disconnectByUser) or from the page itself ({"type":"bye"} on the WebSocket,
// POST /bye on the fallback); each page hears it on its own channel, its waiting command ends, and
// the assistant's next call says why. A key reset on a listener with pages on both transports:
// each page hears it, its waiting command ends, and only the new key admits a page afterwards.
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "browser/browser_listener.h"
#include "support/page_client.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::openRaw;
using testing::RawWebSocket;
using testing::waitUntil;

const std::string kKey = "dIsCoNnEcT_0123456789abcdefghijklmnopqrstuv";
const std::string kClosedByUser = std::string("\x11\x3a", 2) + "disconnected by the user";  // 4410
const std::string kStreamGoodbye = "event: disconnected\ndata: disconnected by the user\n\n";

const std::string kOldKey = "oLd-kEy_0123456789abcdefghijklmnopqrstuvwxy";
const std::string kNewKey = "nEw-kEy_0123456789abcdefghijklmnopqrstuvwxy";

testing::PageJoin joinWith(const std::string& key) {
  testing::PageJoin join;
  join.key = key;
  join.headers = {"Host: 127.0.0.1"};
  return join;
}

testing::PageJoin pageJoin() { return joinWith(kKey); }

std::string eventsRequest(const std::string& token) {
  return "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The next frame that is not a ping, or nothing.
std::optional<RawWebSocket::Frame> nextFrame(RawWebSocket& ws) {
  std::optional<RawWebSocket::Frame> frame;
  do {
    frame = ws.read(3s);
  } while (frame && frame->opcode == RawWebSocket::kPing);
  return frame;
}

class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrowserListener::Options options;
    options.pageKey = kKey;
    listener = std::make_unique<BrowserListener>(hub, 0, options);
    ASSERT_TRUE(listener->start().ok());
    port = listener->localPort();
  }

  // A fallback page with its stream open, or a failed assertion.
  struct StreamPage {
    std::string id;
    std::string token;
    int fd = -1;
  };
  StreamPage openStreamPage() {
    StreamPage page;
    const testing::FallbackRegistration registered = testing::registerOverHTTP(port, pageJoin());
    EXPECT_TRUE(registered.ok()) << registered.answer;
    page.id = registered.id;
    page.token = registered.token;
    page.fd = openRaw(port, eventsRequest(registered.token));
    EXPECT_TRUE(waitUntil([&] { return hub->page(page.id).has_value(); }, 5s));
    return page;
  }

  // Runs a command; the future of its outcome.
  std::future<PageHub::Outcome> run(const std::string& id) {
    auto promise = std::make_shared<std::promise<PageHub::Outcome>>();
    hub->run(id, "1+1", 30.0, [promise](PageHub::Outcome o) { promise->set_value(o); });
    return promise->get_future();
  }

  std::string bye(const std::string& token, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), "Host: 127.0.0.1");
    return testing::postTo(port, "/bye?token=" + token, "{}", headers);
  }

  std::shared_ptr<PageHub> hub = PageHub::create();
  std::unique_ptr<BrowserListener> listener;
  uint16_t port = 0;
};

TEST_F(DisconnectTest, EachChannelIsToldWhenTheUserDisconnectsItsPage) {
  testing::JoinedSocket joined = testing::joinWebSocket(port, pageJoin());
  ASSERT_TRUE(joined.welcomed()) << joined.failure;
  StreamPage stream = openStreamPage();
  ASSERT_GE(stream.fd, 0);
  std::future<PageHub::Outcome> waiting = run(joined.id);
  ASSERT_TRUE(joined.ws->readText()) << "the command arrived";

  EXPECT_EQ(hub->disconnectAllByUser(), 2u);

  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), PageHub::Outcome(ProtocolError{
                               ProtocolErrorCode::pageUnreachable,
                               "the user disconnected this page in Nimbrel"}));
  const std::optional<RawWebSocket::Frame> frame = nextFrame(*joined.ws);
  ASSERT_TRUE(frame) << "a close frame, not a silent end";
  EXPECT_EQ(frame->opcode, RawWebSocket::kClose);
  EXPECT_EQ(frame->payload, kClosedByUser);
  EXPECT_TRUE(joined.ws->waitClosed(5s));

  const std::string said = testing::readUntilClosed(stream.fd, 5s);
  ::close(stream.fd);
  ASSERT_GE(said.size(), kStreamGoodbye.size()) << said;
  EXPECT_EQ(said.substr(said.size() - kStreamGoodbye.size()), kStreamGoodbye)
      << "its last words, then the end";
  EXPECT_TRUE(hub->list().empty());
}

// A page's own goodbye disconnects that page alone, as the app's menu would; the assistant then
// hears that the user disconnected it.
TEST_F(DisconnectTest, APageSaysGoodbyeOnItsOwnChannel) {
  testing::JoinedSocket leaving = testing::joinWebSocket(port, pageJoin());
  testing::JoinedSocket staying = testing::joinWebSocket(port, pageJoin());
  ASSERT_TRUE(leaving.welcomed()) << leaving.failure;
  ASSERT_TRUE(staying.welcomed()) << staying.failure;
  std::future<PageHub::Outcome> waiting = run(leaving.id);
  ASSERT_TRUE(leaving.ws->readText());

  leaving.ws->send(R"({"type":"bye"})");
  const std::optional<RawWebSocket::Frame> frame = nextFrame(*leaving.ws);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, RawWebSocket::kClose);
  EXPECT_EQ(frame->payload, kClosedByUser);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().message, "the user disconnected this page in Nimbrel");
  EXPECT_FALSE(hub->page(leaving.id));
  EXPECT_TRUE(hub->page(staying.id)) << "the other page stays";
  const PageHub::Outcome next = run(leaving.id).get();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().code, ProtocolErrorCode::pageUnreachable);
  EXPECT_EQ(next.error().message,
            "the user disconnected page " + leaving.id +
                " in Nimbrel; it joins again when the user pastes the snippet or clicks the "
                "bookmark in that tab");

  // The fallback says it with its token, from its own origin only.
  StreamPage stream = openStreamPage();
  ASSERT_GE(stream.fd, 0);
  const std::string forbidden = "HTTP/1.1 403 Forbidden";
  EXPECT_EQ(bye("not-a-token").rfind(forbidden, 0), 0u);
  EXPECT_EQ(bye(stream.token, {"Origin: https://other.test"}).rfind(forbidden, 0), 0u);
  EXPECT_TRUE(hub->page(stream.id)) << "neither spoke for the page";
  EXPECT_EQ(bye(stream.token).rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
  EXPECT_FALSE(hub->page(stream.id));
  const std::string said = testing::readUntilClosed(stream.fd, 5s);
  ::close(stream.fd);
  ASSERT_GE(said.size(), kStreamGoodbye.size()) << said;
  EXPECT_EQ(said.substr(said.size() - kStreamGoodbye.size()), kStreamGoodbye);
  EXPECT_TRUE(hub->page(staying.id));
}

// Only a welcomed page's own connection can say goodbye for its id: a bye before the welcome,
// or one that is not a well-formed message, disconnects nothing.
TEST_F(DisconnectTest, OnlyAWellFormedByeOfTheHoldingConnectionCounts) {
  testing::JoinedSocket page = testing::joinWebSocket(port, pageJoin());
  ASSERT_TRUE(page.welcomed()) << page.failure;
  for (const char* text : {R"({"type":"bye")", R"({"type":"bye",})", R"({"type":"Bye"})"}) {
    page.ws->send(text);
  }
  RawWebSocket early(port, "/ws", {"Host: 127.0.0.1"});
  ASSERT_TRUE(early.upgraded());
  early.send(R"({"type":"bye"})");
  EXPECT_TRUE(early.waitClosed(5s)) << "a bye is no hello";
  std::future<PageHub::Outcome> answered = run(page.id);
  const std::optional<std::string> command = page.ws->readText();
  ASSERT_TRUE(command) << "the page still takes commands";
  EXPECT_TRUE(hub->page(page.id));
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
}

TEST(PageBadgeTest, TheWelcomeAndTheRegisterAnswerCarryTheSetting) {
  for (const bool badge : {true, false}) {
    std::shared_ptr<PageHub> hub = PageHub::create();
    BrowserListener::Options options;
    options.pageKey = kKey;
    options.pageBadge = badge;
    BrowserListener listener(hub, 0, options);
    ASSERT_TRUE(listener.start().ok());
    const std::string member = badge ? R"("badge":true)" : R"("badge":false)";
    const testing::JoinedSocket joined = testing::joinWebSocket(listener.localPort(), pageJoin());
    ASSERT_TRUE(joined.welcomed()) << joined.failure;
    EXPECT_NE(joined.welcome.find(member), std::string::npos) << joined.welcome;
    const testing::FallbackRegistration registered =
        testing::registerOverHTTP(listener.localPort(), pageJoin());
    ASSERT_TRUE(registered.ok()) << registered.answer;
    EXPECT_NE(registered.answer.find(member), std::string::npos) << registered.answer;
  }
}

TEST(KeyResetTest, EveryPageIsToldOnItsChannelAndOnlyTheNewKeyAdmits) {
  std::shared_ptr<PageHub> hub = PageHub::create();
  BrowserListener::Options options;
  options.pageKey = kOldKey;
  BrowserListener listener(hub, 0, options);
  ASSERT_TRUE(listener.start().ok());
  const uint16_t port = listener.localPort();

  testing::JoinedSocket joined = testing::joinWebSocket(port, joinWith(kOldKey));
  ASSERT_TRUE(joined.welcomed()) << joined.failure;
  RawWebSocket* socket = joined.ws.get();
  const testing::FallbackRegistration registered =
      testing::registerOverHTTP(port, joinWith(kOldKey));
  ASSERT_TRUE(registered.ok()) << registered.answer;
  const int stream = openRaw(port, eventsRequest(registered.token));
  ASSERT_GE(stream, 0);
  // A registration earned under the old key whose stream is not open yet.
  const testing::FallbackRegistration pending =
      testing::registerOverHTTP(port, joinWith(kOldKey));
  ASSERT_TRUE(pending.ok()) << pending.answer;
  ASSERT_TRUE(waitUntil([&] { return hub->list().size() == 2; }, 5s));

  // A command on its way to the WebSocket page, not answered yet.
  std::promise<PageHub::Outcome> outcome;
  hub->run(joined.id, "1+1", 30.0, [&](PageHub::Outcome o) { outcome.set_value(o); });
  ASSERT_TRUE(socket->readText()) << "the command arrived";

  EXPECT_EQ(listener.replaceKey(kNewKey), 2u);

  std::future<PageHub::Outcome> ended = outcome.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  const PageHub::Outcome result = ended.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ProtocolErrorCode::pageUnreachable);
  EXPECT_EQ(result.error().message, "the user reset the page key; the page must join again");
  EXPECT_TRUE(hub->list().empty());

  std::optional<RawWebSocket::Frame> frame;
  do {
    frame = socket->read(2s);
  } while (frame && frame->opcode == RawWebSocket::kPing);
  ASSERT_TRUE(frame) << "a close frame, not a silent end";
  EXPECT_EQ(frame->opcode, RawWebSocket::kClose);
  EXPECT_EQ(frame->payload, std::string("\x11\x31", 2) + "key reset");  // 4401
  EXPECT_TRUE(socket->waitClosed(5s));

  const std::string said = testing::readUntilClosed(stream, 5s);
  ::close(stream);
  EXPECT_NE(said.find(": connected\n\n"), std::string::npos) << said;
  const std::string last = "event: key-reset\ndata: reset\n\n";
  ASSERT_GE(said.size(), last.size()) << said;
  EXPECT_EQ(said.substr(said.size() - last.size()), last) << "its last words, then the end";

  // The old key joins nothing any more, nor opens a stream it registered before the reset; the
  // new key joins, under a new id: ids made under the old key are not kept.
  EXPECT_FALSE(testing::joinWebSocket(port, joinWith(kOldKey)).welcomed());
  const int late = openRaw(port, eventsRequest(pending.token));
  ASSERT_GE(late, 0);
  const std::string lateAnswer = testing::readUntilClosed(late, 5s);
  ::close(late);
  EXPECT_EQ(lateAnswer.find(": connected"), std::string::npos) << lateAnswer;
  testing::PageJoin again = joinWith(kNewKey);
  again.id = joined.id;
  testing::JoinedSocket rejoined = testing::joinWebSocket(port, again);
  ASSERT_TRUE(rejoined.welcomed()) << rejoined.failure;
  EXPECT_NE(rejoined.id, joined.id);
  EXPECT_TRUE(waitUntil([&] { return hub->list().size() == 1; }, 5s));
}

}  // namespace
}  // namespace nimbrel
