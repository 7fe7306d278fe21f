// Black-box tests of who may join and answer on the running application's port for pages: each
// hostile request (a foreign origin, an address that poses as another host, a guessed command id,
// a taken page id, bytes that are not UTF-8) sent beside the friendly one it imitates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <tuple>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

constexpr uint16_t kPort = 47074;
const std::string kHost = "Host: 127.0.0.1:47074";

// The query value for `text`, every byte outside [A-Za-z0-9] escaped.
std::string escape(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One raw connection to the port; reads wait at most a few seconds.
class Connection {
 public:
  Connection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& bytes) { sendAll(fd_, bytes); }
  // Reads until `needle` has arrived or the peer closes or `timeout` passes; returns all read.
  const std::string& readUntil(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }

 private:
  int fd_ = -1;
  std::string seen_;
};

class AdmissionPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = startApp(home_);
    key_ = pageKeyIn(home_);
    ASSERT_FALSE(key_.empty());
    // Another running nimbrel may hold the port: make sure a page registered there reaches ours.
    auto probe = openEvents("port-probe", "", std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return ids() == std::vector<std::string>{"port-probe"}; }, 5s))
        << "the application under test does not listen on 127.0.0.1:47074";
    probe.reset();
    ASSERT_TRUE(waitUntil([&] { return ids().empty(); }));
  }

  std::string pageQuery(const std::string& id, const std::string& url,
                        const std::string& title = "T") {
    return "key=" + key_ + "&id=" + id + "&url=" + escape(url) + "&title=" + escape(title);
  }

  // Opens /events for page `id` at `url`, as a page of `origin` would; reads up to the end of
  // the head and first event (or of a refusal).
  std::unique_ptr<Connection> openEvents(const std::string& id, const std::string& url,
                                         const std::optional<std::string>& origin,
                                         const std::string& title = "T",
                                         const std::string& extraHeaders = "") {
    auto c = std::make_unique<Connection>();
    c->send("GET /events?" + pageQuery(id, url, title) + " HTTP/1.1\r\n" + kHost + "\r\n" +
            (origin ? "Origin: " + *origin + "\r\n" : "") + extraHeaders + "\r\n");
    c->readUntil("\n\n", 5s);
    return c;
  }
  static bool joined(Connection& c) {
    return c.readUntil(": connected\n\n").find(": connected\n\n") != std::string::npos;
  }

  std::unique_ptr<RawWebSocket> openSocket(const std::string& id, const std::string& url,
                                           const std::string& origin) {
    return std::make_unique<RawWebSocket>(kPort, "/ws?" + pageQuery(id, url),
                                          std::vector<std::string>{kHost, "Origin: " + origin});
  }

  // Posts `body` to `path` with the key, from `origin` when given; returns the status line.
  std::string post(const std::string& path, const std::string& body,
                   const std::optional<std::string>& origin, const std::string& extraHeaders = "") {
    Connection c;
    c.send("POST " + path + "?key=" + key_ + " HTTP/1.1\r\n" + kHost + "\r\n" +
           (origin ? "Origin: " + *origin + "\r\n" : "") + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string reply = c.readUntil("\r\n");
    return reply.substr(0, reply.find("\r\n"));
  }

  boost::json::array pages() {
    auto reply = unixExchange(socketPathIn(home_), "{\"op\":\"list_pages\"}\n");
    if (!reply) return {};
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*reply, ec);
    if (ec || !parsed.as_object().contains("pages")) return {};
    return parsed.at("pages").as_array();
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& page : pages()) out.emplace_back(page.at("id").as_string());
    return out;
  }

  // Starts an eval in `page`; the reply line arrives in the future.
  std::future<std::optional<std::string>> eval(const std::string& page) {
    const std::string line = boost::json::serialize(boost::json::object{
        {"op", "eval"}, {"code", "return 1"}, {"page", page}, {"timeout_ms", 10000}});
    return std::async(std::launch::async, [this, line] {
      return unixExchange(socketPathIn(home_), line + "\n", 15s);
    });
  }

  // The command id in the next "data:" event on `stream`.
  static std::string nextCommandId(Connection& stream) {
    const std::string& seen = stream.readUntil("\"code\"");
    const size_t at = seen.rfind("\"cmdId\":\"");
    if (at == std::string::npos) return "";
    return seen.substr(at + 9, seen.find('"', at + 9) - at - 9);
  }

  static std::string result(const std::string& cmdId, const std::string& value) {
    return R"({"cmdId":")" + cmdId + R"(","ok":true,"value":")" + value + R"("})";
  }

  TempDir home_;
  std::unique_ptr<ChildProcess> app_;
  std::string key_;
};

TEST_F(AdmissionPortTest, PagesRegisterOnlyAnAddressOfTheOriginTheirBrowserNamed) {
  const std::string evil = "http://evil-local.test:8001";
  const struct {
    std::string origin, url;
    bool admitted;
  } rows[] = {
      {"http://site.test:8001", "http://site.test:8001/a", true},
      {"null", "file:///home/me/notes.html", true},
      {evil, "http://bank.example/", false},
      {evil, "http://bank.example\\@evil-local.test:8001/login", false},
      {evil, "http://bank.example@evil-local.test:8001/login", false},
      {evil, "http://user:pw@evil-local.test:8001/", false},
      {evil, "http://evil-local.test:8002/", false},
      {"null", "http://bank.example/", false},  // a sandboxed frame
  };
  int n = 0;
  std::vector<std::string> expected;
  std::vector<std::unique_ptr<Connection>> streams;
  std::vector<std::unique_ptr<RawWebSocket>> sockets;
  for (const auto& row : rows) {
    const std::string e = "e" + std::to_string(n), w = "w" + std::to_string(n);
    ++n;
    streams.push_back(openEvents(e, row.url, row.origin));
    sockets.push_back(openSocket(w, row.url, row.origin));
    const std::string& streamReply = streams.back()->readUntil("\n\n");
    if (row.admitted) {
      EXPECT_TRUE(joined(*streams.back())) << row.url << "\n" << streamReply;
      EXPECT_TRUE(sockets.back()->upgraded()) << row.url << "\n" << sockets.back()->response();
      expected.push_back(e);
      expected.push_back(w);
    } else {
      EXPECT_EQ(streamReply.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << row.url;
      EXPECT_EQ(sockets.back()->response().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << row.url;
    }
  }
  ASSERT_TRUE(waitUntil([&] { return ids().size() == expected.size(); }, 5s));
  std::vector<std::string> listed = ids();
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

// What an <iframe> or <object> pointed at the port sends: the browser's Sec-Fetch-* headers, no
// Origin. Beside it, a program (neither) and a page's own request (both).
TEST_F(AdmissionPortTest, ABrowserThatNamesNoOriginRegistersAndPostsNothing) {
  const std::string navigation = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
                                 "Sec-Fetch-Dest: iframe\r\n";
  const std::string bank = "https://bank.example/";
  auto framed = openEvents("framed", bank, std::nullopt, "T", navigation);
  EXPECT_EQ(framed->readUntil("\r\n").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  RawWebSocket framedSocket(kPort, "/ws?" + pageQuery("framedws", bank),
                            {kHost, "Sec-Fetch-Mode: websocket", "Sec-Fetch-Dest: empty"});
  EXPECT_EQ(framedSocket.response().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u)
      << framedSocket.response();

  auto program = openEvents("program", bank, std::nullopt);
  auto page = openEvents("page", "https://a.example/", "https://a.example", "T",
                         "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n");
  ASSERT_TRUE(joined(*program) && joined(*page));
  const std::string hidden = R"({"id":"page","hidden":true})";
  EXPECT_EQ(post("/visibility", hidden, std::nullopt, navigation), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(post("/result", result("c1", "FORGED"), std::nullopt, navigation),
            "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(pages()[1].at("hidden").as_bool());
  EXPECT_EQ(post("/visibility", hidden, "https://a.example", "Sec-Fetch-Mode: cors\r\n"),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(waitUntil([&] { return pages()[1].at("hidden").as_bool(); }));
  const std::vector<std::string> expected = {"program", "page"};
  EXPECT_EQ(ids(), expected);
}

// Pages whose address does not begin with their origin are listed under what their browser
// vouched for: file: pages and sandboxed frames (both "null") as a claim, about:blank and
// about:srcdoc with the origin that made them, blob: addresses as they are.
TEST_F(AdmissionPortTest, PagesAreListedUnderTheAddressTheirBrowserVouchedFor) {
  const std::string a = "https://a.example";
  const struct {
    std::optional<std::string> origin;
    std::string url, listed;
  } rows[] = {
      {"null", "file:///home/me/Documents/passwords.html",
       "opaque origin, claims file:///home/me/Documents/passwords.html"},
      {a, "about:blank", "about:blank (" + a + ")"},
      {a, "about:srcdoc", "about:srcdoc (" + a + ")"},
      {a, "blob:" + a + "/0b7e5a2c-7a55-4c3c-9c6d-3c4c3f7c6a10",
       "blob:" + a + "/0b7e5a2c-7a55-4c3c-9c6d-3c4c3f7c6a10"},
      {a, a + "/inbox", a + "/inbox"},
      {std::nullopt, "about:blank", "about:blank"},  // a program's word is its own
  };
  std::vector<std::unique_ptr<Connection>> streams;
  std::vector<std::unique_ptr<RawWebSocket>> sockets;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    streams.push_back(openEvents("e" + std::to_string(i), row.url, row.origin));
    EXPECT_TRUE(joined(*streams.back())) << row.url;
    if (row.origin) {
      sockets.push_back(openSocket("w" + std::to_string(i), row.url, *row.origin));
      EXPECT_TRUE(sockets.back()->upgraded()) << row.url;
    }
  }
  ASSERT_TRUE(waitUntil([&] { return pages().size() == streams.size() + sockets.size(); }));
  for (const auto& page : pages()) {
    const std::string id(page.at("id").as_string());
    const auto& row = rows[std::stoul(id.substr(1))];
    EXPECT_EQ(page.at("url").as_string(), row.listed) << id;
  }
  // The blob: page's own origin answers for it; another cannot.
  auto reply = eval("e3");
  const std::string cmdId = nextCommandId(*streams[3]);
  post("/result", result(cmdId, "FORGED"), "https://b.example");
  EXPECT_NE(reply.wait_for(300ms), std::future_status::ready);
  post("/result", result(cmdId, "blob"), a);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"\\\"blob\\\"\"}\n");
}

TEST_F(AdmissionPortTest, OnlyTheExactCommandIdFromThePagesOriginAnswers) {
  auto web = openEvents("web", "http://site.test/app", "http://site.test");
  auto file = openEvents("file", "file:///home/me/notes.html", "null");
  ASSERT_TRUE(joined(*web) && joined(*file));

  for (const auto& [stream, page, origin] :
       {std::tuple{web.get(), "web", "http://site.test"}, std::tuple{file.get(), "file", "null"}}) {
    auto reply = eval(page);
    const std::string cmdId = nextCommandId(*stream);
    ASSERT_EQ(cmdId.find('-'), cmdId.find_first_not_of("c0123456789")) << cmdId;
    const std::string number = cmdId.substr(0, cmdId.find('-'));
    // Guesses at the id, with and without an origin, and from a sandboxed frame ("null").
    for (int guess = 1; guess <= 30; ++guess) {
      EXPECT_EQ(post("/result", result("c" + std::to_string(guess), "FORGED"), std::nullopt),
                "HTTP/1.1 200 OK");
    }
    for (const std::optional<std::string>& from :
         {std::optional<std::string>(), std::optional<std::string>("null"),
          std::optional<std::string>(origin)}) {
      post("/result", result(number, "FORGED"), from);
      post("/result", result(number + "-AAAAAAAAAAAAAAAA", "FORGED"), from);
      post("/result", result(cmdId + "A", "FORGED"), from);
    }
    // The exact id from another origin: only the page's own origin may answer.
    post("/result", result(cmdId, "FORGED"), "http://evil-local.test:8001");
    if (std::string(origin) != "null") post("/result", result(cmdId, "FORGED"), "null");
    EXPECT_NE(reply.wait_for(300ms), std::future_status::ready) << page;

    post("/result", result(cmdId, "real"), std::string(origin));
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << page;
    EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"\\\"real\\\"\"}\n") << page;
  }
}

TEST_F(AdmissionPortTest, ALivePagesIdStaysItsOwn) {
  const std::string site = "http://site.test:8001";
  auto tab = openSocket("tab", site + "/a", site);
  ASSERT_TRUE(tab->upgraded()) << tab->response();
  ASSERT_TRUE(waitUntil([&] { return ids() == std::vector<std::string>{"tab"}; }));

  // Another origin cannot take it, on either transport.
  auto foreignSocket = openSocket("tab", "http://evil.test/", "http://evil.test");
  EXPECT_EQ(foreignSocket->response().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u)
      << foreignSocket->response();
  auto foreignStream = openEvents("tab", "http://evil.test/", "http://evil.test");
  EXPECT_EQ(foreignStream->readUntil("\n").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);

  // A copy of the tab on the same origin is told that the id is taken, and nothing changes.
  auto copy = openSocket("tab", site + "/b", site);
  ASSERT_TRUE(copy->upgraded()) << copy->response();
  std::optional<RawWebSocket::Frame> close = copy->read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, RawWebSocket::kClose);
  ASSERT_GE(close->payload.size(), 2u);
  EXPECT_EQ((static_cast<uint8_t>(close->payload[0]) << 8) | static_cast<uint8_t>(close->payload[1]),
            4409);
  auto copyStream = openEvents("tab", site + "/b", site);
  EXPECT_NE(copyStream->readUntil("data: in use\n\n").find("\r\n\r\nevent: id-in-use\n"),
            std::string::npos);

  const boost::json::array listed = pages();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("url").as_string(), site + "/a");
  auto reply = eval("tab");
  std::optional<std::string> command = tab->readText();
  ASSERT_TRUE(command) << "the first tab still gets the commands";
  const std::string cmdId(boost::json::parse(*command).at("cmdId").as_string());
  tab->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":1})");
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"1\"}\n");

  // Once the tab's socket is gone (a reload), the id is free again.
  tab->close();
  ASSERT_TRUE(waitUntil([&] { return ids().empty(); }));
  auto reloaded = openSocket("tab", site + "/a", site);
  EXPECT_TRUE(reloaded->upgraded());
  EXPECT_TRUE(waitUntil([&] { return ids() == std::vector<std::string>{"tab"}; }));
}

TEST_F(AdmissionPortTest, ASocketAnswersOnlyForCommandsItCarried) {
  const std::string site = "http://site.test:8001";
  auto first = openSocket("tab", site + "/", site);
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 1; }));
  auto reply = eval("tab");
  std::optional<std::string> command = first->readText();
  ASSERT_TRUE(command);
  const std::string cmdId(boost::json::parse(*command).at("cmdId").as_string());
  first->close();
  ASSERT_TRUE(waitUntil([&] { return ids().empty(); }));

  // The same page on a new socket did not get that command, and cannot answer it there.
  auto second = openSocket("tab", site + "/", site);
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 1; }));
  second->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":"late"})");
  EXPECT_NE(reply.wait_for(500ms), std::future_status::ready);
  // A post from the page's origin still may: it is how the event-stream fallback answers.
  post("/result", result(cmdId, "posted"), site);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"\\\"posted\\\"\"}\n");
}

TEST_F(AdmissionPortTest, TextsThatAreNotUTF8AreRepairedSoTheListStaysReadable) {
  auto good = openEvents("good", "http://site.test/", "http://site.test", "Caf\xC3\xA9");
  auto bad = openEvents("bad", "http://site.test/\xFF", "http://site.test", "\xFF\xE2\x82!");
  ASSERT_TRUE(joined(*good) && joined(*bad));
  auto reply = unixExchange(socketPathIn(home_), "{\"op\":\"list_pages\"}\n");
  ASSERT_TRUE(reply);
  const boost::json::array listed = boost::json::parse(*reply).at("pages").as_array();
  ASSERT_EQ(listed.size(), 2u) << *reply;
  EXPECT_EQ(listed[0].at("title"), "Caf\xC3\xA9");
  EXPECT_EQ(listed[1].at("title"), "\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_EQ(listed[1].at("url"), "http://site.test/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nimbrel::testing
