// The WebSocket route of a listener on a free port with a short ping interval: pages that answer
// the pings stay, pages that do not are dropped.
#include <thread>

#include <gtest/gtest.h>

#include "browser/browser_listener.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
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

  std::unique_ptr<RawWebSocket> open(const std::string& id) {
    auto client = std::make_unique<RawWebSocket>(listener_->localPort(), "/ws?key=" + kKey + "&id=" + id,
                                                 std::vector<std::string>{"Host: 127.0.0.1"});
    EXPECT_TRUE(client->upgraded()) << client->response();
    return client;
  }

  std::shared_ptr<PageHub> hub_ = PageHub::create();
  std::unique_ptr<BrowserListener> listener_;
};

TEST_F(WebSocketSessionTest, PagesThatAnswerPingsStayAndSilentOnesAreDropped) {
  auto answering = open("answers");
  auto silent = open("silent");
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
  EXPECT_EQ(hub_->list()[0].id, "answers");
}

// Browsers let a page back in at once after a restart only when its WebSocket ended with a close
// frame.
TEST_F(WebSocketSessionTest, AListenerGoingAwaySendsEachPageACloseFrame) {
  auto page = open("leaving");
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
  RawWebSocket client(plain.localPort(), "/ws?key=" + kKey + "&id=x", {"Host: 127.0.0.1"});
  EXPECT_EQ(client.response().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << client.response();
  EXPECT_TRUE(hub_->list().empty());
}

}  // namespace
}  // namespace nimbrel
