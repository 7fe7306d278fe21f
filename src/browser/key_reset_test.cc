// A key reset on a listener with pages on both transports: each page hears it in its channel's
// own way, its waiting command ends, and only the new key admits a page afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "browser/browser_listener.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::RawWebSocket;
using testing::waitUntil;

const std::string kOldKey = "oLd-kEy_0123456789abcdefghijklmnopqrstuvwxy";
const std::string kNewKey = "nEw-kEy_0123456789abcdefghijklmnopqrstuvwxy";

// An event stream registered as page `id` with `key`; the socket, or -1.
int openStream(uint16_t port, const std::string& id, const std::string& key) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  testing::sendAll(fd, "GET /events?key=" + key + "&id=" + id +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return fd;
}

std::unique_ptr<RawWebSocket> openSocket(uint16_t port, const std::string& id,
                                         const std::string& key) {
  return std::make_unique<RawWebSocket>(port, "/ws?key=" + key + "&id=" + id,
                                        std::vector<std::string>{"Host: 127.0.0.1"});
}

TEST(KeyResetTest, EveryPageIsToldOnItsChannelAndOnlyTheNewKeyAdmits) {
  std::shared_ptr<PageHub> hub = PageHub::create();
  BrowserListener::Options options;
  options.pageKey = kOldKey;
  BrowserListener listener(hub, 0, options);
  ASSERT_TRUE(listener.start().ok());
  const uint16_t port = listener.localPort();

  auto socket = openSocket(port, "socket-page", kOldKey);
  ASSERT_TRUE(socket->upgraded()) << socket->response();
  const int stream = openStream(port, "stream-page", kOldKey);
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(waitUntil([&] { return hub->list().size() == 2; }, 5s));

  // A command on its way to the WebSocket page, not answered yet.
  std::promise<PageHub::Outcome> outcome;
  hub->run("socket-page", "1+1", 30.0, [&](PageHub::Outcome o) { outcome.set_value(o); });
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

  // The old key joins nothing any more; the new one does, under an id used before too.
  auto stale = openSocket(port, "late", kOldKey);
  EXPECT_EQ(stale->response().rfind("HTTP/1.1 403 ", 0), 0u) << stale->response();
  auto rejoined = openSocket(port, "socket-page", kNewKey);
  ASSERT_TRUE(rejoined->upgraded()) << rejoined->response();
  EXPECT_TRUE(waitUntil([&] { return hub->list().size() == 1; }, 5s));
}

}  // namespace
}  // namespace nimbrel
