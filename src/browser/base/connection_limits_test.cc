// The listener's bounds over real loopback sockets, with small limits: silent connections time
// out, the connection cap closes the oldest connection without a page, the byte budget refuses
// what would pass it, and a result too large to take ends its command at once. A well-behaved
// page is served beside each attack.
#include "browser/base/connection_limits.h"

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "browser/browser_listener.h"
#include "browser/intake/oversized_result.h"
#include "support/loopback_client.h"
#include "support/page_client.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::RawWebSocket;
using testing::waitUntil;

constexpr size_t kKiB = 1024;
constexpr std::string_view kKey = "limits-test-key";

std::string postHead(const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

class LimitsTest : public ::testing::Test {
 protected:
  // Starts the listener with the default limits changed by `change`.
  void start(const std::function<void(ConnectionLimitSettings&)>& change,
             std::chrono::milliseconds pingInterval = 15s) {
    BrowserListener::Options options;
    options.pageKey = kKey;
    options.pingInterval = pingInterval;
    change(options.limits);
    listener_ = std::make_unique<BrowserListener>(hub_, 0, options);
    ASSERT_TRUE(listener_->start().ok());
    port_ = listener_->localPort();
  }
  void TearDown() override { listener_.reset(); }

  // Joins a page over the WebSocket; `name` stands for the id the app gave it, which the page
  // claims again when it comes back.
  std::unique_ptr<RawWebSocket> page(const std::string& name) {
    testing::PageJoin join;
    join.key = kKey;
    join.id = ids_[name];
    join.headers = {"Host: 127.0.0.1"};
    testing::JoinedSocket joined = testing::joinWebSocket(port_, join);
    EXPECT_TRUE(joined.welcomed()) << joined.failure;
    ids_[name] = joined.id;
    const std::string id = joined.id;
    EXPECT_TRUE(waitUntil([&] { return hub_->page(id).has_value(); }, 5s));
    return std::move(joined.ws);
  }

  // The app's id for the page joined as `name`.
  std::string id(const std::string& name) { return ids_.at(name); }

  // Registers a page over the fallback and opens its event stream (kept in `stream`); its
  // token.
  std::string fallbackPage(std::unique_ptr<LoopbackClient>& stream, const std::string& name) {
    testing::PageJoin join;
    join.key = kKey;
    join.headers = {"Host: 127.0.0.1"};
    testing::FallbackRegistration registration = testing::registerOverHTTP(port_, join);
    EXPECT_TRUE(registration.ok()) << registration.answer;
    ids_[name] = registration.id;
    stream = std::make_unique<LoopbackClient>(port_);
    stream->send("GET /events?token=" + registration.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(stream->readNext(": connected\n\n").find(": connected"), std::string::npos);
    return registration.token;
  }

  // Runs a command in `id` and returns its id as the page received it, with the outcome.
  std::pair<std::string, std::future<PageHub::Outcome>> run(RawWebSocket& page,
                                                            const std::string& id) {
    auto promise = std::make_shared<std::promise<PageHub::Outcome>>();
    auto future = promise->get_future();
    hub_->run(ids_.count(id) ? ids_[id] : id, "1+1", 10, [promise](PageHub::Outcome o) { promise->set_value(o); });
    std::optional<std::string> command = page.readText();
    EXPECT_TRUE(command);
    return {leadingCommandID(command.value_or("")).value_or(""), std::move(future)};
  }

  // A well-behaved page still answers its commands.
  void expectServed(RawWebSocket& page, const std::string& id) {
    auto [cmdId, outcome] = run(page, id);
    page.send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":2})");
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    PageHub::Outcome got = outcome.get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), "2");
  }

  std::shared_ptr<PageHub> hub_ = PageHub::create();
  std::unique_ptr<BrowserListener> listener_;
  uint16_t port_ = 0;
  std::map<std::string, std::string> ids_;  // a test's name of a page -> the app's id
};

TEST_F(LimitsTest, ConnectionsWithoutAPageCloseAtTheDeadline) {
  start([](auto& limits) { limits.requestDeadline = 300ms; });
  auto good = page("good");
  LoopbackClient silent(port_);
  LoopbackClient slow(port_);
  slow.send("GET /connector.js HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
  EXPECT_TRUE(silent.closedWithin(3s));
  EXPECT_TRUE(slow.closedWithin(3s));

  // A request that arrives whole in time is answered; the page outlives every deadline.
  LoopbackClient quick(port_);
  quick.send("GET /connector.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(quick.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  std::this_thread::sleep_for(400ms);
  expectServed(*good, "good");
}

TEST_F(LimitsTest, AtTheCapTheOldestConnectionWithoutAPageCloses) {
  start([](auto& limits) { limits.maxConnections = 3; });
  auto first = page("first");  // the oldest connection, but a page
  LoopbackClient idle1(port_), idle2(port_), idle3(port_);
  EXPECT_TRUE(idle1.closedWithin(3s));
  EXPECT_FALSE(idle2.closedWithin(200ms));
  expectServed(*first, "first");

  // Only pages left: a newcomer is turned away, the pages stay.
  idle2.send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  idle3.send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle2.readAll().rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(idle3.readAll().rfind("HTTP/1.1 404", 0), 0u);
  auto second = page("second");
  auto third = page("third");
  RawWebSocket refused(port_, "/ws", {"Host: 127.0.0.1"});
  EXPECT_FALSE(refused.upgraded());
  EXPECT_EQ(hub_->list().size(), 3u);
  expectServed(*third, "third");
}

// A key holder registers all it can: pages of no origin count as one site, every site has its
// cap, and the pages in all leave part of the connections free. The user's next tab still joins,
// a joined tab on the fallback still answers while idle connections crowd the rest, and every
// refusal says why.
TEST_F(LimitsTest, AKeyHolderFillingThePagesLeavesRoomForTheUsersTabs) {
  ConnectionLimitSettings limits;
  limits.maxConnections = 40;
  hub_ = PageHub::create({.maxPagesPerOrigin = 4, .maxPages = limits.maxPages()});
  ASSERT_EQ(limits.maxPages(), 30u);
  start([](auto& l) { l.maxConnections = 40; });
  auto joinAs = [&](const std::string& origin) {
    testing::PageJoin join;
    join.key = kKey;
    join.headers = {"Host: 127.0.0.1"};
    if (!origin.empty()) {
      join.headers.push_back("Origin: " + origin);
      join.url = origin + "/p";
    }
    return testing::joinWebSocket(port_, join);
  };

  // The user's tab on the fallback, with its stream open.
  testing::PageJoin user;
  user.key = kKey;
  user.url = "https://user.example/p";
  user.headers = {"Host: 127.0.0.1", "Origin: https://user.example"};
  testing::FallbackRegistration registration = testing::registerOverHTTP(port_, user);
  ASSERT_TRUE(registration.ok()) << registration.answer;
  LoopbackClient stream(port_);
  stream.send("GET /events?token=" + registration.token +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://user.example\r\n\r\n");
  ASSERT_NE(stream.readNext(": connected\n\n").find(": connected"), std::string::npos);

  std::vector<testing::JoinedSocket> held;
  for (int i = 0; i < 6; ++i) {
    testing::JoinedSocket joined = joinAs("");
    if (i < 4) {
      EXPECT_TRUE(joined.welcomed()) << joined.failure;
    } else {
      EXPECT_EQ(joined.failure, "closed 4429 too many pages of this site (4)") << i;
    }
    held.push_back(std::move(joined));
  }
  for (int site = 0; site < 6; ++site) {
    for (int i = 0; i < 4; ++i) {
      held.push_back(joinAs("https://s" + std::to_string(site) + ".example"));
      EXPECT_TRUE(held.back().welcomed()) << held.back().failure;
    }
  }
  EXPECT_EQ(hub_->list().size(), 29u);
  testing::JoinedSocket next = joinAs("https://user.example");
  EXPECT_TRUE(next.welcomed()) << "the user's next tab joins: " << next.failure;
  EXPECT_EQ(joinAs("https://s9.example").failure, "closed 4429 too many pages connected in all (30)");

  // Idle connections take the rest; the fallback tab's result post still finds room.
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<LoopbackClient>(port_));
  std::promise<PageHub::Outcome> answered;
  hub_->run(registration.id, "1+1", 10000, [&](PageHub::Outcome o) { answered.set_value(o); });
  const std::string command = stream.readNext("\n\n");
  const size_t at = command.find("data: ");
  ASSERT_NE(at, std::string::npos) << command;
  const std::string cmdId =
      leadingCommandID(command.substr(at + 6)).value_or("");
  LoopbackClient post(port_);
  const std::string body = R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":2})";
  post.send("POST /result?token=" + registration.token +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://user.example\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(post.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  auto outcome = answered.get_future();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome.get().value(), "2");
}

TEST_F(LimitsTest, TheByteBudgetRefusesWhatWouldPassItAndTakesAgainOnceFreed) {
  start([](auto& limits) {
    limits.byteBudget = 1024 * kKiB;
    limits.pageWait = 300ms;  // shorter than the holder holds
  });
  auto good = page("good");
  std::unique_ptr<LoopbackClient> stream;
  const std::string visibility = "/visibility?token=" + fallbackPage(stream, "fallback");
  {
    auto holder = std::make_unique<LoopbackClient>(port_);
    holder->send(postHead(visibility, 700 * kKiB) + std::string(100 * kKiB, ' '));
    std::this_thread::sleep_for(200ms);

    // A second large request would pass the budget: refused once it has waited for room in
    // vain. Small ones still pass.
    LoopbackClient large(port_);
    large.send(postHead(visibility, 700 * kKiB));
    EXPECT_EQ(large.readAll().rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u);
    LoopbackClient small(port_);
    small.send(postHead(visibility, 2) + "{}");
    EXPECT_EQ(small.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // So is a page's message that would pass it, once it has waited for room in vain; that
    // page is dropped with close code 1009.
    auto greedy = page("greedy");
    greedy->sendHeadOnly(700 * kKiB);
    greedy->sendRaw(std::string(400 * kKiB, 'x'));
    std::optional<RawWebSocket::Frame> close;
    do close = greedy->read(); while (close && close->opcode != RawWebSocket::kClose);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload.substr(0, 2), "\x03\xF1");
    EXPECT_TRUE(waitUntil([&] { return !hub_->page(id("greedy")); }));
    expectServed(*good, "good");
  }
  // The holder is gone and its bytes with it.
  LoopbackClient large(port_);
  large.send(postHead(visibility, 700 * kKiB) + std::string(700 * kKiB, ' '));
  EXPECT_EQ(large.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A request proves the key in its head; until then it lives on the unproven pool, and one that
// announces more than its allowance is answered at once: 403 when its route wants the key it
// lacks, 413 otherwise.
TEST_F(LimitsTest, UnprovenRequestsAnnouncingMoreThanTheirAllowanceAreAnsweredAtOnce) {
  start([](auto& limits) { limits.unprovenBodyBytes = 16 * kKiB; });
  std::unique_ptr<LoopbackClient> stream;
  const std::string withToken = "?token=" + fallbackPage(stream, "fallback");
  const struct {
    std::string head;
    size_t length;
    std::string_view status;  // "" when the request is still being read
  } cases[] = {
      {"POST /result", 4 * 1024 * kKiB, "403"},
      {"POST /visibility", 17 * kKiB, "403"},
      {"POST /visibility?token=wrong", 4 * 1024 * kKiB, "403"},
      {"POST /result", 8 * 1024 * kKiB, "413"},  // past the limit, key or not
      {"POST /nothing", 4 * 1024 * kKiB, "413"},
      {"GET /connector.js", 17 * kKiB, "413"},
      {"POST /visibility", 16 * kKiB, ""},   // within the allowance
      {"POST /visibility" + withToken, 4 * 1024 * kKiB, ""},  // proven: the budget's to take
  };
  for (const auto& c : cases) {
    LoopbackClient client(port_);
    client.send(c.head + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(c.length) + "\r\n\r\n" + std::string(kKiB, ' '));
    const std::string reply = client.readAll(c.status.empty() ? 300ms : 5s);
    if (c.status.empty()) {
      EXPECT_EQ(reply, "") << c.head << " " << c.length;
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::string(c.status) + " ", 0), 0u)
          << c.head << " " << c.length << "\n" << reply;
    }
  }
}

TEST_F(LimitsTest, ClientsWithoutTheKeyCannotTakeTheBudgetFromPages) {
  start([](auto& limits) {
    limits.byteBudget = 2048 * kKiB;
    limits.unprovenPool = 256 * kKiB;
  });
  auto tab = page("tab");
  std::unique_ptr<LoopbackClient> stream;
  const std::string visibility = "/visibility?token=" + fallbackPage(stream, "fallback");
  // Each would have reserved its announced body from the shared budget before the key check.
  std::vector<std::unique_ptr<LoopbackClient>> keyless;
  for (int i = 0; i < 8; ++i) {
    keyless.push_back(std::make_unique<LoopbackClient>(port_));
    keyless.back()->send(postHead("/result", 512 * kKiB) + std::string(32 * kKiB, 'x'));
    EXPECT_EQ(keyless.back()->readAll().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << i;
  }
  // Announcing a body within the allowance takes nothing from the pool until it is sent.
  std::vector<std::unique_ptr<LoopbackClient>> announcing;
  for (int i = 0; i < 32; ++i) {
    announcing.push_back(std::make_unique<LoopbackClient>(port_));
    announcing.back()->send(postHead("/visibility", 16 * kKiB));
  }
  LoopbackClient small(port_);
  small.send(postHead(visibility, 2) + "{}");
  EXPECT_EQ(small.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Heads that never end fill the unproven pool, and only it.
  std::vector<std::unique_ptr<LoopbackClient>> endless;
  for (int i = 0; i < 6; ++i) {
    endless.push_back(std::make_unique<LoopbackClient>(port_));
    endless.back()->send("GET /" + std::string(64 * kKiB, 'a'));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(endless.back()->readAll().rfind("HTTP/1.1 413 ", 0), 0u);
  // Crumbs take what room is left, until one is refused.
  for (int i = 0; i < 300; ++i) {
    endless.push_back(std::make_unique<LoopbackClient>(port_));
    endless.back()->send("GET /" + std::string(kKiB, 'a'));
    if (endless.back()->closedWithin(20ms)) break;
  }
  // A post naming a live token is no request without the key: the full pool does not hold it.
  LoopbackClient later(port_);
  const std::string hidden = R"({"hidden":false})" + std::string(4 * kKiB, ' ');
  later.send(postHead(visibility, hidden.size()) + hidden);
  EXPECT_EQ(later.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  // The page's large result passes beside them, and its next command is served.
  auto [cmdId, outcome] = run(*tab, "tab");
  std::string result = R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":")";
  result += std::string(900 * kKiB, 'v') + "\"}";
  tab->send(result);
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  PageHub::Outcome got = outcome.get();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got.value().size(), 900 * kKiB + 2);
  expectServed(*tab, "tab");
}

// A page's message that finds the budget held by others waits for room instead of dropping the
// page; newcomers are refused meanwhile, and the message goes on once the holder leaves. The
// short ping interval shows that a waiting page, which cannot read its pongs, is not taken for
// gone.
TEST_F(LimitsTest, APageWaitsForRoomWhileNewcomersAreRefused) {
  start([](auto& limits) { limits.byteBudget = 2048 * kKiB; }, 200ms);
  auto tab = page("tab");
  std::unique_ptr<LoopbackClient> stream;
  const std::string visibility = "/visibility?token=" + fallbackPage(stream, "fallback");
  auto holder = std::make_unique<LoopbackClient>(port_);
  holder->send(postHead(visibility, 1800 * kKiB) +
               std::string(100 * kKiB, ' '));
  std::this_thread::sleep_for(200ms);

  auto [cmdId, outcome] = run(*tab, "tab");
  std::string result = R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":")";
  result += std::string(300 * kKiB, 'v') + "\"}";
  tab->send(result);
  EXPECT_NE(outcome.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(hub_->page(id("tab"))) << "the waiting page stays";
  // A post of the fallback page speaks for a page too: it waits beside the message rather
  // than being turned away, and both go on once the holder leaves.
  LoopbackClient post(port_);
  post.send(postHead(visibility, 300 * kKiB) + std::string(300 * kKiB, ' '));
  const std::string early = post.readNext("HTTP/1.1", 300ms);
  EXPECT_TRUE(early.empty()) << early;

  holder.reset();
  EXPECT_EQ(post.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  PageHub::Outcome got = outcome.get();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got.value().size(), 300 * kKiB + 2);
  expectServed(*tab, "tab");
}

TEST_F(LimitsTest, AResultTooLargeEndsItsCommandAtOnceOnBothTransports) {
  start([](auto&) {});
  auto tab = page("tab");
  std::unique_ptr<LoopbackClient> stream;
  const std::string token = fallbackPage(stream, "fallback");
  const size_t tooLarge = kMaxRequestBytes + 1;
  for (const bool overWebSocket : {true, false}) {
    SCOPED_TRACE(overWebSocket ? "message" : "post");
    std::string cmdId;
    std::future<PageHub::Outcome> outcome;
    if (overWebSocket) {
      std::tie(cmdId, outcome) = run(*tab, "tab");
    } else {
      // The post speaks for the stream its token opened, which carried the command.
      auto promise = std::make_shared<std::promise<PageHub::Outcome>>();
      outcome = promise->get_future();
      hub_->run(id("fallback"), "1+1", 10, [promise](PageHub::Outcome o) { promise->set_value(o); });
      const std::string event = stream->readNext("\n\n");
      cmdId = leadingCommandID(event.substr(event.find('{'))).value_or("");
      ASSERT_FALSE(cmdId.empty()) << event;
    }
    std::string result = R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":")";
    result.resize(tooLarge, 'x');
    if (overWebSocket) {
      tab->send(result);
      EXPECT_TRUE(tab->waitClosed());
    } else {
      LoopbackClient post(port_);
      post.send(postHead("/result?token=" + token, tooLarge) + result);
      EXPECT_EQ(post.readAll().rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u);
    }
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    PageHub::Outcome got = outcome.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, ProtocolErrorCode::pageError);
    EXPECT_EQ(got.error().message, kResultTooLarge);
    if (overWebSocket) tab = page("tab");  // the page comes back, as the connector would
  }
}

TEST(LeadingCommandIDTest, ReadsOnlyAStringIdAtTheTopOfTheText) {
  const struct {
    std::string_view text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"type":"result","cmdId":"c-1","ok":true,"value":"xx)", "c-1"},
      {R"({ "cmdId" : "c-2", "value": )", "c-2"},
      {R"({"cmdId":"c-3)", std::nullopt},     // cut before the id ends
      {R"({"cmdId":"a\"b"})", "a\"b"},
      {R"({"value":{"cmdId":"x"}})", std::nullopt},  // not at the top
      {R"({"cmdId":""})", std::nullopt},
      {R"({"cmdId":17})", std::nullopt},
      {R"({"value":"\"cmdId\":\"x\""})", std::nullopt},  // inside a string
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(leadingCommandID(c.text), c.id) << c.text;
  EXPECT_EQ(leadingCommandID("{\"cmdId\":\"" + std::string(257, 'a') + "\"}"), std::nullopt);
}

TEST(ByteBudgetTest, AWaitingPageTurnsNewcomersAwayButNotPages) {
  auto budget = std::make_shared<ByteBudget>(100);
  auto pool = std::make_shared<ByteBudget>(100);
  ByteBudget::Hold request(pool), page(budget, ByteBudget::Taker::page);
  ASSERT_TRUE(request.resize(30));
  budget->beginWait();
  EXPECT_FALSE(request.moveTo(budget));
  EXPECT_EQ(request.budget(), pool);
  EXPECT_EQ(pool->held(), 30u);
  EXPECT_TRUE(page.resize(50));
  budget->endWait();
  ASSERT_TRUE(request.moveTo(budget));
  EXPECT_EQ(pool->held(), 0u);
  EXPECT_EQ(budget->held(), 80u);
  EXPECT_FALSE(request.resize(51));  // past the ceiling, on its new budget
}

TEST(ByteBudgetTest, HoldsTakeAndGiveBackTheirDifference) {
  auto budget = std::make_shared<ByteBudget>(100);
  ByteBudget::Hold a(budget), b(budget);
  EXPECT_TRUE(a.resize(60));
  EXPECT_FALSE(b.resize(41));
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_TRUE(b.resize(40));
  EXPECT_TRUE(a.resize(10));
  EXPECT_EQ(budget->held(), 50u);
  { ByteBudget::Hold gone(budget); ASSERT_TRUE(gone.resize(50)); }
  EXPECT_EQ(budget->held(), 50u);
}

}  // namespace
}  // namespace nimbrel
