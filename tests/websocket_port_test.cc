// Black-box tests of the application's WebSocket route for pages, with a raw WebSocket client:
// the upgrade and its refusals, commands and results, visibility, the message ceiling, pings.
#include <future>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/page_client.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

constexpr uint16_t kPort = 47074;
const std::string kHost = "Host: 127.0.0.1:47074";

class WebSocketPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = startApp(home_);
    key_ = pageKeyIn(home_);
    // Another running nimbrel may hold the port: make sure a page registered there reaches ours.
    auto probe = open("port-probe");
    ASSERT_TRUE(probe) << "the application under test did not welcome a page";
    ASSERT_TRUE(waitUntil([&] { return ids() == std::vector<std::string>{id("port-probe")}; }, 5s))
        << "the application under test does not listen on 127.0.0.1:47074";
    probe.reset();
    ASSERT_TRUE(waitUntil([&] { return ids().empty(); }));
  }

  // A page joined through the handshake; `name` then stands for the id the app gave it.
  std::unique_ptr<RawWebSocket> open(const std::string& name, PageJoin join = {}) {
    join.key = key_;
    JoinedSocket joined = joinWebSocket(kPort, join);
    EXPECT_TRUE(joined.welcomed()) << joined.failure;
    names_[name] = joined.id;
    return joined.welcomed() ? std::move(joined.ws) : nullptr;
  }
  std::string id(const std::string& name) { return names_[name]; }

  boost::json::array pages() {
    auto reply = unixExchange(socketPathIn(home_), "{\"op\":\"list_pages\"}\n");
    if (!reply) return {};
    return boost::json::parse(*reply).at("pages").as_array();
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& page : pages()) out.emplace_back(page.at("id").as_string());
    return out;
  }

  // Starts an eval for `page`; the reply line arrives in the future.
  std::future<std::optional<std::string>> eval(const std::string& page, const std::string& code) {
    const std::string line = boost::json::serialize(
        boost::json::object{{"op", "eval"}, {"code", code}, {"page", page}, {"timeout_ms", 5000}});
    return std::async(std::launch::async, [this, line] {
      return unixExchange(socketPathIn(home_), line + "\n", 15s);
    });
  }

  TempDir home_;
  std::unique_ptr<ChildProcess> app_;
  std::string key_;  // the application's page key
  std::map<std::string, std::string> names_;  // a test's name of a page -> the app's id
};

TEST_F(WebSocketPortTest, UpgradeRegistersThePageAndRefusalsRegisterNothing) {
  PageJoin described;
  described.url = "http://site.test/a";
  described.title = "A page";
  described.ua = "UA";
  described.hidden = true;
  auto tab = open("tab1", described);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 1; }));
  const boost::json::object page = pages().at(0).as_object();
  EXPECT_EQ(page.at("id").as_string(), id("tab1"));
  EXPECT_EQ(page.at("url"), "http://site.test/a");
  EXPECT_EQ(page.at("title"), "A page");
  EXPECT_EQ(page.at("userAgent"), "UA");
  EXPECT_EQ(page.at("hidden"), true);

  const struct {
    std::string target;
    std::vector<std::string> headers;
    std::string status;
  } refused[] = {
      {"/ws?id=x", {kHost}, "HTTP/1.1 400 Bad Request"},
      {"/ws?key=" + key_ + "&id=x", {kHost}, "HTTP/1.1 400 Bad Request"},  // no key in addresses
      {"/ws", {"Host: evil.test:47074"}, "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& row : refused) {
    RawWebSocket client(kPort, row.target, row.headers);
    EXPECT_EQ(client.response().rfind(row.status, 0), 0u) << row.target << "\n"
                                                          << client.response();
  }
  // Without the page key, or from another address than its own, a page is refused in the
  // handshake.
  PageJoin stranger;
  stranger.key = std::string(43, 'x');
  EXPECT_EQ(joinWebSocket(kPort, stranger).failure, "wrong app proof");
  PageJoin elsewhere;
  elsewhere.key = key_;
  elsewhere.url = "http://bank.test/";
  elsewhere.headers = {kHost, "Origin: http://evil.test"};
  EXPECT_EQ(joinWebSocket(kPort, elsewhere).failure, "closed 4403 origin");
  EXPECT_EQ(ids(), std::vector<std::string>{id("tab1")});

  // The page's own origin is welcome.
  PageJoin own;
  own.url = "http://site.test/b";
  own.headers = {kHost, "Origin: http://site.test"};
  EXPECT_TRUE(open("tab2", own));
}

TEST_F(WebSocketPortTest, ResultsAreTakenOnlyFromThePageTheCommandWentTo) {
  auto tab = open("tab1");
  auto other = open("tab2");
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 2; }));

  auto reply = eval(id("tab1"), "return 1+1");
  const std::optional<std::string> text = tab->readText();
  ASSERT_TRUE(text);
  const boost::json::object command = boost::json::parse(*text).as_object();
  EXPECT_EQ(command.at("code"), "return 1+1");
  const std::string cmdId(command.at("cmdId").as_string());

  // Another page's socket cannot answer it.
  other->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":666})");
  tab->send(R"({"type":"visibility","hidden":true})");
  ASSERT_TRUE(waitUntil([&] { return pages().at(0).at("hidden") == true; }));
  EXPECT_NE(reply.wait_for(0s), std::future_status::ready);

  tab->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":{"n":2}})");
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"{\\\"n\\\":2}\"}\n");
}

TEST_F(WebSocketPortTest, AMessageAboveTheCeilingClosesTheSocketAndUnregisters) {
  auto tab = open("tab1");
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 1; }));
  tab->send(std::string(8 * 1024 * 1024 + 1, 'x'));
  std::optional<RawWebSocket::Frame> frame = tab->read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, RawWebSocket::kClose);
  ASSERT_GE(frame->payload.size(), 2u);
  EXPECT_EQ((static_cast<uint8_t>(frame->payload[0]) << 8) | static_cast<uint8_t>(frame->payload[1]),
            1009);  // message too big
  tab->close();
  EXPECT_TRUE(waitUntil([&] { return ids().empty(); }));
}

TEST_F(WebSocketPortTest, AnswersPingsAndUnregistersOnClose) {
  auto tab = open("tab1");
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 1; }));
  tab->send("are you there", RawWebSocket::kPing);
  std::optional<RawWebSocket::Frame> pong = tab->read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, RawWebSocket::kPong);
  EXPECT_EQ(pong->payload, "are you there");

  // A close frame unregisters the page at once, whether or not the connection ends.
  tab->send("", RawWebSocket::kClose);
  EXPECT_TRUE(waitUntil([&] { return ids().empty(); }));
}

}  // namespace
}  // namespace nimbrel::testing
