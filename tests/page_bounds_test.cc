// Black-box tests of how much pages can make the running application hold: what it keeps of a
// page's own words (address, title, user agent), and how many pages of one site it takes, with
// the real application and its helper socket.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <fstream>
#include <future>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/loopback_client.h"
#include "support/page_client.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

constexpr uint16_t kPort = 47074;
constexpr long kMiB = 1024 * 1024;
const std::string kHost = "Host: 127.0.0.1:47074";
using Clock = std::chrono::steady_clock;

// The status line value `name` ("VmRSS", "VmHWM") of process `pid`, in KiB; -1 when unreadable.
long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

class PageBoundsTest : public ::testing::Test {
 protected:
  // Starts the application with `settings` as its settings file. Freed memory is not held in
  // the sanitizer's quarantine, so that resident memory tells what the application keeps.
  void start(const std::string& settings = "") {
    ASSERT_EQ(::system(("mkdir -p '" + home_.path() + "/.config/Nimbrel'").c_str()), 0);
    std::ofstream(home_ / ".config/Nimbrel/Nimbrel.conf") << settings;
    app_ = startApp(home_, {{"XDG_CONFIG_HOME", home_ / ".config"},
                            {"ASAN_OPTIONS", "quarantine_size_mb=0"}});
    key_ = pageKeyIn(home_);
    ASSERT_FALSE(key_.empty());
    testing::JoinedSocket probe = openSocket("port-probe", "");
    ASSERT_TRUE(probe.welcomed()) << probe.failure;
    ASSERT_TRUE(waitUntil([&] { return ids() == std::vector<std::string>{id("port-probe")}; }, 5s))
        << "the application under test does not listen on 127.0.0.1:47074";
    probe.ws.reset();
    ASSERT_TRUE(waitUntil([&] { return ids().empty(); }));
  }

  testing::PageJoin join(const std::string& name, const std::string& origin,
                         const std::string& title = "T") {
    testing::PageJoin page;
    page.key = key_;
    page.id = names_.count(name) ? names_[name] : "";
    page.url = (origin.empty() ? "http://program.test" : origin) + "/";
    page.title = title;
    page.headers = {kHost};
    if (!origin.empty()) page.headers.push_back("Origin: " + origin);
    return page;
  }
  // Joins page `name` of `origin` (a program when empty) over the WebSocket.
  testing::JoinedSocket openSocket(const std::string& name, const std::string& origin,
                                   const std::string& title = "T") {
    testing::JoinedSocket joined = testing::joinWebSocket(kPort, join(name, origin, title));
    if (joined.welcomed()) names_[name] = joined.id;
    return joined;
  }
  // Registers page `name` of `origin` over the fallback and opens its stream (with no valid
  // token when the registration is refused).
  std::unique_ptr<LoopbackClient> openStream(const std::string& name, const std::string& origin,
                                             const std::string& title = "T") {
    const testing::FallbackRegistration registered =
        testing::registerOverHTTP(kPort, join(name, origin, title));
    if (registered.ok()) {
      names_[name] = registered.id;
      tokens_[name] = registered.token;
    }
    auto stream = std::make_unique<LoopbackClient>(kPort);
    stream->send("GET /events?token=" + (registered.ok() ? registered.token : "none") +
                 " HTTP/1.1\r\n" + kHost + "\r\nOrigin: " + origin + "\r\n\r\n");
    return stream;
  }
  std::string id(const std::string& name) { return names_[name]; }
  std::vector<std::string> idsOf(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(id(name));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> sortedIDs() {
    std::vector<std::string> out = ids();
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string listLine() {
    return unixExchange(socketPathIn(home_), "{\"op\":\"list_pages\"}\n", 10s).value_or("");
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(listLine(), ec);
    if (ec || !parsed.is_object() || !parsed.as_object().contains("pages")) return out;
    for (const auto& page : parsed.at("pages").as_array()) {
      out.emplace_back(page.at("id").as_string());
    }
    return out;
  }

  // Runs an eval in the WebSocket page `id` and answers it from `page`; true when the helper
  // got the answer.
  bool answers(const std::string& id, RawWebSocket& page) {
    auto reply = std::async(std::launch::async, [&] {
      return unixExchange(socketPathIn(home_),
                          R"({"op":"eval","code":"1","timeout_ms":10000,"page":")" + id + "\"}\n",
                          15s);
    });
    const std::optional<std::string> command = page.readText(10s);
    if (!command) return false;
    const std::string cmdId(boost::json::parse(*command).at("cmdId").as_string());
    page.send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":1})");
    return reply.get() == "{\"ok\":true,\"value\":\"1\"}\n";
  }

  TempDir home_;
  std::unique_ptr<ChildProcess> app_;
  std::string key_;
  std::map<std::string, std::string> names_, tokens_;  // a test's name of a page -> id, token
};

// The attack that took the application to 579 MiB and a 534 MiB page list: 40 pages, each with
// a 7 MB title, on both transports. The handshake takes no registration that long; pages with
// the longest title it takes are listed with the title cut, and the list stays quick.
TEST_F(PageBoundsTest, HugeTitlesCostNeitherMemoryNorAQuickList) {
  start();
  const long before = statusKiB(app_->pid(), "VmRSS");
  const std::string site = "http://site.test:8001";
  const std::string huge(7'000'000, 'T'), longest(60'000, 'T');
  std::vector<std::unique_ptr<testing::AnsweringPage>> sockets;
  std::vector<std::unique_ptr<LoopbackClient>> streams;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(i);
    if (i % 2 == 0) {
      EXPECT_FALSE(testing::joinWebSocket(kPort, join(name, "", huge)).welcomed()) << name;
      sockets.push_back(std::make_unique<testing::AnsweringPage>(kPort, join(name, "", longest)));
      ASSERT_TRUE(sockets.back()->welcomed()) << name;
      names_[name] = sockets.back()->id();
    } else {
      EXPECT_FALSE(testing::registerOverHTTP(kPort, join(name, site, huge)).ok()) << name;
      streams.push_back(openStream(name, site, longest));
      ASSERT_TRUE(streams.back()->arrived(": connected\n\n", 10s))
          << name << ": " << streams.back()->received().substr(0, 200);
    }
  }
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 40; })) << ids().size() << " pages";

  // Within the byte budget (64 MiB, what requests in flight may hold) and 40 MB more, at the
  // peak too; and the pages themselves hold little once registered.
  const long peak = statusKiB(app_->pid(), "VmHWM"), after = statusKiB(app_->pid(), "VmRSS");
  EXPECT_LT(peak - before, (64 * kMiB + 40'000'000) / 1024) << "KiB: " << before << " before";
  EXPECT_LT(after - before, 40'000'000 / 1024) << "KiB: " << before << " before";
  std::printf("resident KiB: %ld before, %ld at the peak, %ld after\n", before, peak, after);

  for (int i = 0; i < 5; ++i) {
    const auto started = Clock::now();
    const std::string line = listLine();
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 100ms) << line.size() << " bytes";
    std::printf("list_pages: %zu bytes in %.1f ms\n", line.size(),
                std::chrono::duration<double, std::milli>(took).count());
    const boost::json::array pages = boost::json::parse(line).at("pages").as_array();
    ASSERT_EQ(pages.size(), 40u);
    EXPECT_EQ(pages[0].at("title").as_string(), std::string(1021, 'T') + "\xE2\x80\xA6");
  }
  // A page with a cut title still answers (p1: an event stream of `site`, answering by post).
  auto reply = std::async(std::launch::async, [&] {
    return unixExchange(socketPathIn(home_),
                        R"({"op":"eval","page":")" + id("p1") +
                            R"(","code":"1+1","timeout_ms":10000})" "\n",
                        15s);
  });
  ASSERT_TRUE(streams[0]->arrived("\"code\"", 10s));
  const std::string& seen = streams[0]->received();
  const size_t at = seen.rfind("\"cmdId\":\"") + 9;
  const std::string body = R"({"cmdId":")" + seen.substr(at, seen.find('"', at) - at) +
                           R"(","ok":true,"value":2})";
  LoopbackClient post(kPort);
  post.send("POST /result?token=" + tokens_["p1"] + " HTTP/1.1\r\n" + kHost + "\r\nOrigin: " +
            site + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(post.arrived("HTTP/1.1 200 OK", 10s));
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"2\"}\n");
}

// One site may hold a few pages (the setting here); the next is refused on either transport and
// told the most, while the pages already there keep answering and other sites keep joining.
TEST_F(PageBoundsTest, ASiteHoldsAtMostItsSettingOfPages) {
  start("[pages]\nmaxPerOrigin=3\n");
  const std::string a = "https://a.example", b = "https://b.example";
  testing::JoinedSocket first = openSocket("a1", a);
  testing::JoinedSocket second = openSocket("a2", a);
  auto third = openStream("a3", a);
  ASSERT_TRUE(first.welcomed() && second.welcomed() && third->arrived(": connected\n\n", 10s));

  const testing::JoinedSocket refusedSocket = openSocket("a4", a);
  EXPECT_EQ(refusedSocket.failure, "closed 4429 too many pages of this site (3)")
      << "close code 4429, the most: 3";

  auto refusedStream = openStream("a5", a);
  EXPECT_TRUE(refusedStream->arrived("\n\n", 5s));
  const std::string& told = refusedStream->received();
  EXPECT_NE(told.find("\r\n\r\nretry: 30000\nevent: too-many\ndata: 3\n\n"), std::string::npos)
      << told;
  EXPECT_FALSE(refusedStream->arrived("never", 5s));
  EXPECT_TRUE(refusedStream->closedByPeer()) << "the refused stream ends";

  testing::JoinedSocket other = openSocket("b1", b);
  testing::JoinedSocket program = openSocket("program", "");
  ASSERT_TRUE(other.welcomed() && program.welcomed());
  EXPECT_TRUE(
      waitUntil([&] { return sortedIDs() == idsOf({"a1", "a2", "a3", "b1", "program"}); }));
  EXPECT_TRUE(answers(id("a1"), *first.ws));

  // A page that leaves makes room for the next.
  second.ws->close();
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 4; }));
  testing::JoinedSocket later = openSocket("a6", a);
  ASSERT_TRUE(later.welcomed()) << later.failure;
  EXPECT_TRUE(waitUntil([&] { return ids().size() == 5; }));
  EXPECT_TRUE(answers(id("a6"), *later.ws));
}

// Every tab a browser extension joins sends the extension's origin: each counts under the site it
// shows, beside that site's own pages, so the extension's tabs of other sites still join.
TEST_F(PageBoundsTest, AnExtensionsTabsCountUnderTheirOwnSites) {
  start("[pages]\nmaxPerOrigin=2\n");
  const std::string extension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
  const auto tab = [&](const std::string& name, const std::string& site) {
    testing::PageJoin page = join(name, extension);
    page.url = site + "/app";
    return testing::joinWebSocket(kPort, page);
  };
  testing::JoinedSocket a1 = tab("a1", "https://a.example");
  testing::JoinedSocket a2 = openSocket("a2", "https://a.example");
  testing::JoinedSocket b1 = tab("b1", "https://b.example");
  testing::JoinedSocket b2 = tab("b2", "https://b.example");
  testing::JoinedSocket c1 = tab("c1", "https://c.example");
  for (const testing::JoinedSocket* joined : {&a1, &a2, &b1, &b2, &c1}) {
    EXPECT_TRUE(joined->welcomed()) << joined->failure;
  }
  EXPECT_EQ(tab("a3", "https://a.example").failure, "closed 4429 too many pages of this site (2)");
  EXPECT_EQ(openSocket("b3", "https://b.example").failure,
            "closed 4429 too many pages of this site (2)");
  EXPECT_TRUE(waitUntil([&] { return ids().size() == 5; }));
}

}  // namespace
}  // namespace nimbrel::testing
