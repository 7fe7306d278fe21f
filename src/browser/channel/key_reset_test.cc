// A key reset on a listener with pages on both transports: each page hears it in its channel's
// own way, its waiting command ends, and only the new key admits a page afterwards.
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

const std::string kOldKey = "oLd-kEy_0123456789abcdefghijklmnopqrstuvwxy";
const std::string kNewKey = "nEw-kEy_0123456789abcdefghijklmnopqrstuvwxy";

testing::PageJoin joinWith(const std::string& key) {
  testing::PageJoin join;
  join.key = key;
  join.headers = {"Host: 127.0.0.1"};
  return join;
}

std::string eventsRequest(const std::string& token) {
  return "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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
