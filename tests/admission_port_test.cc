// Black-box tests of who may join and answer on the running application's port for pages: each
// hostile request (a foreign origin, an address that poses as another host, a guessed command id,
// a claimed page id, bytes that are not UTF-8) sent beside the friendly one it imitates; what a
// navigation or a screenshot asks of a page, by how it joined. Pages join through the handshake
// (support/page_client.h).
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <tuple>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/loopback_client.h"
#include "support/page_client.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

constexpr uint16_t kPort = 47074;
const std::string kHost = "Host: 127.0.0.1:47074";

class AdmissionPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = startApp(home_);
    key_ = pageKeyIn(home_);
    ASSERT_FALSE(key_.empty());
    // Another running nimbrel may hold the port: make sure a page registered there reaches ours.
    auto probe = openEvents("port-probe", "http://127.0.0.1:8000/p", std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return ids() == std::vector<std::string>{id("port-probe")}; }, 5s))
        << "the application under test does not listen on 127.0.0.1:47074";
    probe.reset();
    ASSERT_TRUE(waitUntil([&] { return ids().empty(); }));
  }

  PageJoin join(const std::string& name, const std::string& url,
                const std::optional<std::string>& origin, const std::string& title = "T",
                const std::vector<std::string>& extra = {},
                const std::optional<std::string>& via = std::nullopt) {
    PageJoin page;
    page.via = via;
    page.key = key_;
    page.id = names_.count(name) ? names_[name] : "";
    page.url = url;
    page.title = title;
    page.headers = {kHost};
    if (origin) page.headers.push_back("Origin: " + *origin);
    page.headers.insert(page.headers.end(), extra.begin(), extra.end());
    return page;
  }

  // Registers page `name` at `url` over the fallback, as a page of `origin` would, and opens
  // its event stream; reads up to the end of the head and first event. A refused registration
  // leaves its answer in lastRegistration_ and the stream is asked for with no valid token.
  std::unique_ptr<LoopbackClient> openEvents(const std::string& name, const std::string& url,
                                             const std::optional<std::string>& origin,
                                             const std::string& title = "T",
                                             const std::vector<std::string>& extra = {},
                                             const std::optional<std::string>& via = std::nullopt) {
    lastRegistration_ = registerOverHTTP(kPort, join(name, url, origin, title, extra, via));
    if (lastRegistration_.ok()) {
      names_[name] = lastRegistration_.id;
      tokens_[name] = lastRegistration_.token;
    }
    auto c = std::make_unique<LoopbackClient>(kPort);
    c->send("GET /events?token=" + (lastRegistration_.ok() ? lastRegistration_.token : "none") +
            " HTTP/1.1\r\n" + kHost + "\r\n" + (origin ? "Origin: " + *origin + "\r\n" : "") +
            lines(extra) + "\r\n");
    c->readUntil("\n\n", 5s);
    return c;
  }
  static std::string lines(const std::vector<std::string>& headers) {
    std::string out;
    for (const std::string& line : headers) out += line + "\r\n";
    return out;
  }
  static bool joined(LoopbackClient& c) {
    return c.arrived(": connected\n\n");
  }

  // Joins page `name` at `url` over the WebSocket from `origin`, claiming the id `name` stands
  // for when it has one.
  JoinedSocket openSocket(const std::string& name, const std::string& url,
                          const std::string& origin) {
    JoinedSocket joined = joinWebSocket(kPort, join(name, url, origin));
    if (joined.welcomed()) names_[name] = joined.id;
    return joined;
  }

  std::string id(const std::string& name) { return names_[name]; }

  // Posts `body` to `path` with the token of page `name`'s stream, from `origin` when given;
  // returns the status line.
  std::string post(const std::string& path, const std::string& name, const std::string& body,
                   const std::optional<std::string>& origin,
                   const std::vector<std::string>& extra = {}) {
    LoopbackClient c(kPort);
    c.send("POST " + path + "?token=" + tokens_[name] + " HTTP/1.1\r\n" + kHost + "\r\n" +
           (origin ? "Origin: " + *origin + "\r\n" : "") + lines(extra) +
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

  // Sends the request `request`; the reply line arrives in the future.
  std::future<std::optional<std::string>> ask(const boost::json::object& request) {
    const std::string line = boost::json::serialize(request);
    return std::async(std::launch::async, [this, line] {
      return unixExchange(socketPathIn(home_), line + "\n", 15s);
    });
  }

  // The command id in the next "data:" event on `stream`.
  static std::string nextCommandId(LoopbackClient& stream) {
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
  std::map<std::string, std::string> names_, tokens_;  // a test's name of a page -> id, token
  FallbackRegistration lastRegistration_;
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
  std::vector<std::unique_ptr<LoopbackClient>> streams;
  std::vector<JoinedSocket> sockets;
  for (const auto& row : rows) {
    const std::string e = "e" + std::to_string(n), w = "w" + std::to_string(n);
    ++n;
    streams.push_back(openEvents(e, row.url, row.origin));
    sockets.push_back(openSocket(w, row.url, row.origin));
    const std::string& streamReply = streams.back()->readUntil("\n\n");
    if (row.admitted) {
      EXPECT_TRUE(joined(*streams.back())) << row.url << "\n" << streamReply;
      EXPECT_TRUE(sockets.back().welcomed()) << row.url << "\n" << sockets.back().failure;
      expected.push_back(id(e));
      expected.push_back(id(w));
    } else {
      EXPECT_EQ(lastRegistration_.answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << row.url;
      EXPECT_EQ(streamReply.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << row.url;
      EXPECT_EQ(sockets.back().failure, "closed 4403 origin") << row.url;
    }
  }
  ASSERT_TRUE(waitUntil([&] { return ids().size() == expected.size(); }, 5s));
  std::vector<std::string> listed = ids();
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(AdmissionPortTest, OnlyTheExactCommandIdFromThePagesOriginAnswers) {
  auto web = openEvents("web", "http://site.test/app", "http://site.test");
  auto file = openEvents("file", "file:///home/me/notes.html", "null");
  ASSERT_TRUE(joined(*web) && joined(*file));

  for (const auto& [stream, page, origin] :
       {std::tuple{web.get(), "web", "http://site.test"}, std::tuple{file.get(), "file", "null"}}) {
    auto reply = eval(id(page));
    const std::string cmdId = nextCommandId(*stream);
    ASSERT_EQ(cmdId.find('-'), cmdId.find_first_not_of("c0123456789")) << cmdId;
    const std::string number = cmdId.substr(0, cmdId.find('-'));
    // Guesses at the id with the stream's own token, with and without an origin, and from a
    // sandboxed frame ("null").
    for (int guess = 1; guess <= 30; ++guess) {
      EXPECT_EQ(post("/result", page, result("c" + std::to_string(guess), "FORGED"), std::nullopt),
                "HTTP/1.1 200 OK");
    }
    for (const std::optional<std::string>& from :
         {std::optional<std::string>(), std::optional<std::string>("null"),
          std::optional<std::string>(origin)}) {
      post("/result", page, result(number, "FORGED"), from);
      post("/result", page, result(number + "-AAAAAAAAAAAAAAAA", "FORGED"), from);
      post("/result", page, result(cmdId + "A", "FORGED"), from);
    }
    // The exact id from another origin, or with the other page's token: refused.
    EXPECT_EQ(post("/result", page, result(cmdId, "FORGED"), "http://evil-local.test:8001"),
              "HTTP/1.1 403 Forbidden");
    if (std::string(origin) != "null") post("/result", page, result(cmdId, "FORGED"), "null");
    const std::string other = std::string(page) == "web" ? "file" : "web";
    post("/result", other, result(cmdId, "FORGED"), std::nullopt);
    EXPECT_NE(reply.wait_for(300ms), std::future_status::ready) << page;

    post("/result", page, result(cmdId, "real"), std::string(origin));
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << page;
    EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"\\\"real\\\"\"}\n") << page;
  }
}

TEST_F(AdmissionPortTest, ALivePagesIdStaysItsOwn) {
  const std::string site = "http://site.test:8001";
  JoinedSocket tab = openSocket("tab", site + "/a", site);
  ASSERT_TRUE(tab.welcomed()) << tab.failure;
  const std::string id = tab.id;
  ASSERT_TRUE(waitUntil([&] { return ids() == std::vector<std::string>{id}; }));

  // Another origin claiming it gets an id of its own, on either transport.
  names_["foreign"] = id;
  JoinedSocket foreignSocket = openSocket("foreign", "http://evil.test/", "http://evil.test");
  ASSERT_TRUE(foreignSocket.welcomed()) << foreignSocket.failure;
  EXPECT_NE(foreignSocket.id, id);
  names_["foreignStream"] = id;
  auto foreignStream = openEvents("foreignStream", "http://evil.test/", "http://evil.test");
  EXPECT_TRUE(joined(*foreignStream));
  EXPECT_NE(names_["foreignStream"], id);

  // So does a copy of the tab on the same origin, while the tab lives.
  names_["copy"] = id;
  JoinedSocket copy = openSocket("copy", site + "/b", site);
  ASSERT_TRUE(copy.welcomed()) << copy.failure;
  EXPECT_NE(copy.id, id);

  ASSERT_TRUE(waitUntil([&] { return pages().size() == 4; }));
  for (const auto& page : pages()) {
    if (page.at("id").as_string() == id) {
      EXPECT_EQ(page.at("url").as_string(), site + "/a");
    }
  }
  auto reply = eval(id);
  std::optional<std::string> command = tab.ws->readText();
  ASSERT_TRUE(command) << "the first tab still gets the commands";
  const std::string cmdId(boost::json::parse(*command).at("cmdId").as_string());
  tab.ws->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":1})");
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"1\"}\n");

  // Once the tab's socket is gone (a reload), it gets its id back; a foreign claim would not.
  tab.ws->close();
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 3; }));
  names_["foreignAgain"] = id;
  JoinedSocket foreignAgain = openSocket("foreignAgain", "http://evil.test/", "http://evil.test");
  EXPECT_NE(foreignAgain.id, id);
  JoinedSocket reloaded = openSocket("tab", site + "/a", site);
  ASSERT_TRUE(reloaded.welcomed()) << reloaded.failure;
  EXPECT_EQ(reloaded.id, id);
}

TEST_F(AdmissionPortTest, ASocketAnswersOnlyForCommandsItCarried) {
  const std::string site = "http://site.test:8001";
  JoinedSocket first = openSocket("tab", site + "/", site);
  ASSERT_TRUE(first.welcomed()) << first.failure;
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 1; }));
  auto reply = eval(id("tab"));
  std::optional<std::string> command = first.ws->readText();
  ASSERT_TRUE(command);
  const std::string cmdId(boost::json::parse(*command).at("cmdId").as_string());
  first.ws->close();
  ASSERT_TRUE(waitUntil([&] { return ids().empty(); }));

  // The same page on a new socket did not get that command, and cannot answer it there.
  JoinedSocket second = openSocket("tab", site + "/", site);
  ASSERT_TRUE(second.welcomed()) << second.failure;
  EXPECT_EQ(second.id, id("tab"));
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 1; }));
  second.ws->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":"late"})");
  // Nor can a post from the page's origin: a token speaks only for its own stream.
  auto stream = openEvents("fallback", site + "/", site);
  ASSERT_TRUE(joined(*stream));
  EXPECT_EQ(post("/result", "fallback", result(cmdId, "posted"), site), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.wait_for(1s), std::future_status::ready);
}

TEST_F(AdmissionPortTest, TextsThatAreNotUTF8AreRefusedOrRepairedSoTheListStaysReadable) {
  auto good = openEvents("good", "http://site.test/", "http://site.test", "Caf\xC3\xA9");
  ASSERT_TRUE(joined(*good));
  // A register whose title is written with a lone surrogate (as JSON.stringify writes one) is
  // listed with U+FFFD in its place; one with bytes that are not UTF-8 is not read at all.
  const struct {
    std::string title;
    bool welcomed;
  } rows[] = {{"\\ud800!", true}, {"\xFF\xE2\x82!", false}};
  std::vector<std::unique_ptr<RawWebSocket>> sockets;  // kept open until the list is read
  for (const auto& row : rows) {
    sockets.push_back(std::make_unique<RawWebSocket>(
        kPort, "/ws", std::vector<std::string>{kHost, "Origin: http://site.test"}));
    RawWebSocket& ws = *sockets.back();
    const std::string nonce = pageNonce();
    ws.send(helloMessage(nonce));
    const std::optional<std::string> challenge = ws.readText();
    ASSERT_TRUE(challenge);
    std::string registration =
        registerMessageFor(*challenge, nonce, join("x", "http://site.test/", "http://site.test",
                                                   "TITLE"));
    registration.replace(registration.find("TITLE"), 5, row.title);
    ws.send(registration);
    const std::optional<std::string> welcome = ws.readText();
    EXPECT_EQ(welcome.has_value(), row.welcomed) << row.title;
  }
  auto reply = unixExchange(socketPathIn(home_), "{\"op\":\"list_pages\"}\n");
  ASSERT_TRUE(reply);
  const boost::json::array listed = boost::json::parse(*reply).at("pages").as_array();
  ASSERT_EQ(listed.size(), 2u) << *reply;
  EXPECT_EQ(listed[0].at("title"), "Caf\xC3\xA9");
  EXPECT_EQ(listed[1].at("title"), "\xEF\xBF\xBD!");
}

// Clients without the key once reserved the whole byte budget by announcing large bodies, and
// the pages whose next message no longer fitted were dropped.
TEST_F(AdmissionPortTest, KeylessClientsAnnouncingLargeBodiesLeaveEveryPageAnswering) {
  const std::string site = "http://site.test:8001";
  auto large = openSocket("large", site + "/a", site);
  auto small = openSocket("small", site + "/b", site);
  ASSERT_TRUE(large.welcomed() && small.welcomed()) << large.failure << small.failure;
  ASSERT_TRUE(waitUntil([&] { return ids().size() == 2; }));

  std::vector<std::unique_ptr<LoopbackClient>> keyless;
  for (int i = 0; i < 8; ++i) {
    keyless.push_back(std::make_unique<LoopbackClient>(kPort));
    keyless.back()->send(std::string(i % 2 ? "POST /visibility" : "POST /result") +
                         " HTTP/1.1\r\n" + kHost + "\r\nOrigin: http://evil.test\r\n" +
                         "Content-Length: " + std::to_string(8 * 1024 * 1024 - 1024) + "\r\n\r\n" +
                         std::string(64 * 1024, 'x'));
    EXPECT_EQ(keyless.back()->readUntil("\r\n").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << i;
  }

  // Each page answers, the first with a result of 7 MiB.
  const size_t largeValue = 7 * 1024 * 1024;
  for (const auto& [page, id, size] :
       {std::tuple{large.ws.get(), "large", largeValue},
        std::tuple{small.ws.get(), "small", size_t{1}}}) {
    auto reply = eval(this->id(id));
    std::optional<std::string> command = page->readText();
    ASSERT_TRUE(command) << id;
    const std::string cmdId(boost::json::parse(*command).at("cmdId").as_string());
    page->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":")" +
               std::string(size, 'v') + "\"}");
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << id;
    const std::optional<std::string> line = reply.get();
    ASSERT_TRUE(line) << id;
    EXPECT_EQ(line->substr(0, 23), "{\"ok\":true,\"value\":\"\\\"v") << id;
    EXPECT_EQ(line->size(), size + 27) << id;
  }
  std::vector<std::string> listed = ids();
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = {id("large"), id("small")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

// Browsers may try [::1] for "localhost": the app answers there too.
TEST_F(AdmissionPortTest, TheConnectorIsServedOnBothLoopbackAddresses) {
  for (const int family : {AF_INET, AF_INET6}) {
    LoopbackClient client(kPort, family);
    ASSERT_TRUE(client.connected()) << family;
    client.send("GET /connector.js HTTP/1.1\r\nHost: localhost:47074\r\n\r\n");
    EXPECT_EQ(client.readAll(5s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << family;
  }
}

// What an <iframe> or <object> pointed at the port sends: the browser's Sec-Fetch-* headers, no
// Origin. Beside it, a program (neither) and a page's own request (both).
TEST_F(AdmissionPortTest, ABrowserThatNamesNoOriginRegistersAndPostsNothing) {
  const std::vector<std::string> navigation = {
      "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: iframe"};
  const std::string bank = "https://bank.example/";
  auto framed = openEvents("framed", bank, std::nullopt, "T", navigation);
  EXPECT_FALSE(lastRegistration_.ok()) << lastRegistration_.answer;
  EXPECT_EQ(framed->readUntil("\r\n").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  const PageJoin framedSocket = join("framedws", bank, std::nullopt, "T",
                                     {"Sec-Fetch-Mode: websocket", "Sec-Fetch-Dest: empty"});
  EXPECT_FALSE(joinWebSocket(kPort, framedSocket).welcomed());

  auto program = openEvents("program", bank, std::nullopt);
  ASSERT_TRUE(joined(*program));
  auto page = openEvents("page", "https://a.example/", "https://a.example", "T",
                         {"Sec-Fetch-Mode: cors", "Sec-Fetch-Dest: empty"});
  ASSERT_TRUE(joined(*page));
  // The page's own token, carried by a navigation that names no origin, speaks for nobody.
  const std::string hidden = R"({"hidden":true})";
  EXPECT_EQ(post("/visibility", "page", hidden, std::nullopt, navigation),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(post("/visibility", "page", hidden, "https://a.example", {"Sec-Fetch-Mode: cors"}),
            "HTTP/1.1 200 OK");
  const std::vector<std::string> expected = {id("program"), id("page")};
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
  std::vector<std::unique_ptr<LoopbackClient>> streams;
  std::vector<JoinedSocket> sockets;
  std::map<std::string, std::string> listedFor;  // id -> the address it must be listed under
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const std::string name = "e" + std::to_string(i);
    streams.push_back(openEvents(name, row.url, row.origin));
    EXPECT_TRUE(joined(*streams.back())) << row.url;
    listedFor[id(name)] = row.listed;
    if (row.origin) {
      sockets.push_back(openSocket("w" + std::to_string(i), row.url, *row.origin));
      EXPECT_TRUE(sockets.back().welcomed()) << row.url << ": " << sockets.back().failure;
      listedFor[sockets.back().id] = row.listed;
    }
  }
  ASSERT_TRUE(waitUntil([&] { return pages().size() == listedFor.size(); }));
  for (const auto& page : pages()) {
    const std::string pageID(page.at("id").as_string());
    EXPECT_EQ(page.at("url").as_string(), listedFor[pageID]) << pageID;
  }
  // The blob: page's stream answers its command; its token sent from another origin cannot.
  auto reply = eval(id("e3"));
  const std::string cmdId = nextCommandId(*streams[3]);
  post("/result", "e3", result(cmdId, "FORGED"), "https://b.example");
  EXPECT_NE(reply.wait_for(300ms), std::future_status::ready);
  post("/result", "e3", result(cmdId, "blob"), a);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"\\\"blob\\\"\"}\n");
}

// A browser extension joins the tabs it holds the key for, listed at their own addresses and as
// joined by the extension whatever they claim; a web page says how it joined but can never pass
// for the extension; a program joined through no browser and is listed as before.
TEST_F(AdmissionPortTest, TheListSaysHowEachPageJoinedAsItsOriginAllows) {
  const std::string chromium = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
  const std::string firefox = "moz-extension://0b7e5a2c-7a55-4c3c-9c6d-3c4c3f7c6a10";
  const std::string app = "https://strict.example/app";
  const struct {
    std::optional<std::string> origin, via;
    std::string joined;  // empty: no "joined" member
  } rows[] = {
      {chromium, "bookmark", "extension"},
      {chromium, std::nullopt, "extension"},
      {firefox, "extension", "extension"},
      {"https://strict.example", "extension", "snippet"},
      {"https://strict.example", "bookmark", "bookmark"},
      {"https://strict.example", std::nullopt, "snippet"},
      {std::nullopt, "bookmark", ""},
  };
  std::vector<std::unique_ptr<LoopbackClient>> streams;
  std::vector<JoinedSocket> sockets;
  std::map<std::string, std::string> joinedFor;  // id -> how it must be listed as joined
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const std::string name = row.origin.value_or("program") + " says " + row.via.value_or("-");
    streams.push_back(openEvents("e" + std::to_string(i), app, row.origin, "T", {}, row.via));
    EXPECT_TRUE(joined(*streams.back())) << name << ": " << lastRegistration_.answer;
    joinedFor[id("e" + std::to_string(i))] = row.joined;
    sockets.push_back(joinWebSocket(kPort, join("w", app, row.origin, "T", {}, row.via)));
    ASSERT_TRUE(sockets.back().welcomed()) << name << ": " << sockets.back().failure;
    joinedFor[sockets.back().id] = row.joined;
  }
  ASSERT_TRUE(waitUntil([&] { return pages().size() == joinedFor.size(); }));
  for (const auto& page : pages()) {
    const std::string pageID(page.at("id").as_string());
    EXPECT_EQ(page.at("url").as_string(), app) << pageID;
    const boost::json::value* joined = page.as_object().if_contains("joined");
    if (joinedFor[pageID].empty()) {
      EXPECT_EQ(joined, nullptr) << pageID;
    } else {
      ASSERT_NE(joined, nullptr) << pageID;
      EXPECT_EQ(joined->as_string(), joinedFor[pageID]) << pageID;
    }
  }
  // The extension answers for the tab it joined, like the page itself would.
  auto reply = eval(sockets[0].id);
  std::optional<std::string> command = sockets[0].ws->readText();
  ASSERT_TRUE(command);
  const std::string cmdId(boost::json::parse(*command).at("cmdId").as_string());
  sockets[0].ws->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":3})");
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), "{\"ok\":true,\"value\":\"3\"}\n");

  // Where its tab went is its word too; a web page stays at the address its browser vouched for,
  // whatever it says.
  const std::string moved =
      R"({"type":"location","url":"https://other.example/next","title":"Next"})";
  sockets[0].ws->send(moved);
  sockets[3].ws->send(moved);
  const auto listed = [&](const std::string& pageID) {
    for (const auto& page : pages()) {
      if (page.at("id").as_string() == pageID) {
        return std::string(page.at("url").as_string()) + " " +
               std::string(page.at("title").as_string());
      }
    }
    return std::string("gone");
  };
  EXPECT_TRUE(waitUntil([&] { return listed(sockets[0].id) == "https://other.example/next Next"; }))
      << listed(sockets[0].id);
  EXPECT_EQ(listed(sockets[3].id), app + " T");
}

// The address that the code a page runs to navigate goes to, read from its one string literal;
// nothing when the code is not that of a navigation to an address.
std::optional<std::string> addressIn(const std::string& code) {
  const std::string head = "setTimeout(function () { location.href = ";
  const std::string middle = "; }, 0); return {left: true, url: ";
  const std::string tail = "};";
  const size_t frame = head.size() + middle.size() + tail.size();
  if (code.size() < frame || (code.size() - frame) % 2 != 0) return std::nullopt;
  const std::string literal = code.substr(head.size(), (code.size() - frame) / 2);
  if (code != head + literal + middle + literal + tail) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value read = boost::json::parse(literal, ec);
  if (ec || !read.is_string() || literal.find("\u2028") != std::string::npos) return std::nullopt;
  return std::string(read.as_string());
}

TEST_F(AdmissionPortTest, ATabTheExtensionJoinedNavigatesItselfAndAWebPageRunsCodeToGo) {
  const std::string app = "https://strict.example/app";
  JoinedSocket tab = openSocket("tab", app, "chrome-extension://abcdefghijklmnopabcdefghijklmnop");
  JoinedSocket web = openSocket("web", app, "https://strict.example");
  ASSERT_TRUE(tab.welcomed()) << tab.failure;
  ASSERT_TRUE(web.welcomed()) << web.failure;
  const std::string tricky = "https://a.example/?q=\"'); alert(1); //\\\u2028\n";
  const struct {
    boost::json::object request;
    std::string command;  // to the tab, after its command id
    std::optional<std::string> url;  // the web page's code goes there; else it runs `code`
    std::string code;
  } rows[] = {
      {{{"op", "navigate"}, {"url", "https://b.example/"}},
       R"("op":"navigate","url":"https://b.example/"})", "https://b.example/", ""},
      {{{"op", "navigate"}, {"url", tricky}},
       "\"op\":\"navigate\",\"url\":\"https://a.example/?q=\\\"'); alert(1); //\\\\\u2028\\n\"}",
       tricky, ""},
      {{{"op", "navigate"}, {"action", "back"}}, R"("op":"navigate","action":"back"})",
       std::nullopt, "setTimeout(function () { history.back(); }, 0); return {left: true};"},
      {{{"op", "navigate"}, {"action", "forward"}}, R"("op":"navigate","action":"forward"})",
       std::nullopt, "setTimeout(function () { history.forward(); }, 0); return {left: true};"},
      {{{"op", "navigate"}, {"action", "reload"}}, R"("op":"navigate","action":"reload"})",
       std::nullopt, "setTimeout(function () { location.reload(); }, 0); return {left: true};"},
  };
  // Each page answers with a value of its own, which comes back as it is.
  for (const auto& row : rows) {
    const std::string name = boost::json::serialize(row.request);
    for (JoinedSocket* page : {&tab, &web}) {
      boost::json::object request = row.request;
      request["page"] = page->id;
      request["timeout_ms"] = 10000;
      auto reply = ask(request);
      std::optional<std::string> command = page->ws->readText();
      ASSERT_TRUE(command) << name;
      const boost::json::object sent = boost::json::parse(*command).as_object();
      const std::string cmdId(sent.at("cmdId").as_string());
      std::string value;
      if (page == &tab) {
        EXPECT_EQ(*command, R"({"cmdId":")" + cmdId + "\"," + row.command) << name;
        value = R"({"url":"https://b.example/","title":"B \"b\""})";
      } else {
        const boost::json::value* carried = sent.if_contains("code");
        ASSERT_TRUE(carried && carried->is_string() && !sent.contains("op")) << *command;
        const std::string code(carried->as_string());
        if (row.url) {
          EXPECT_EQ(addressIn(code), row.url) << code;
        } else {
          EXPECT_EQ(code, row.code) << name;
        }
        value = row.url ? R"({"left":true,"url":"https://b.example/"})" : R"({"left":true})";
      }
      page->ws->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":)" +
                     value + "}");
      ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << name;
      const std::optional<std::string> response = reply.get();
      ASSERT_TRUE(response) << name;
      EXPECT_EQ(boost::json::parse(*response).at("value").as_string(), value) << name;
    }
  }
}

TEST_F(AdmissionPortTest, OnlyATabTheExtensionJoinedIsAskedForAScreenshot) {
  const std::string app = "https://strict.example/app";
  JoinedSocket tab = openSocket("tab", app, "chrome-extension://abcdefghijklmnopabcdefghijklmnop");
  JoinedSocket web = openSocket("web", app, "https://strict.example");
  ASSERT_TRUE(tab.welcomed()) << tab.failure;
  ASSERT_TRUE(web.welcomed()) << web.failure;
  const auto screenshot = [&](const std::string& page) {
    return ask({{"op", "screenshot"}, {"page", page}, {"timeout_ms", 10000}});
  };

  auto picture = screenshot(tab.id);
  std::optional<std::string> command = tab.ws->readText();
  ASSERT_TRUE(command);
  const std::string cmdId(boost::json::parse(*command).at("cmdId").as_string());
  EXPECT_EQ(*command, R"({"cmdId":")" + cmdId + R"(","op":"screenshot"})");
  const std::string png = R"({"png":"iVBORw0KGgo=","width":1280,"height":720})";
  tab.ws->send(R"({"type":"result","cmdId":")" + cmdId + R"(","ok":true,"value":)" + png + "}");
  ASSERT_EQ(picture.wait_for(10s), std::future_status::ready);
  std::optional<std::string> response = picture.get();
  ASSERT_TRUE(response);
  EXPECT_EQ(boost::json::parse(*response).at("value").as_string(), png);

  // A web page is not asked at all; a page that is not there is not one either.
  const struct {
    std::string page, code, error;
  } refusals[] = {
      {web.id, "page_error",
       "screenshots need the Nimbrel browser extension: this page joined by the snippet or the "
       "bookmark, which cannot take a picture of its tab. Join the tab with the extension's "
       "toolbar button, then try again."},
      {"nobody", "no_page", "no such page connected (see list_pages)"},
      {"", "several_pages", "several pages connected; pass page (see list_pages)"},
  };
  for (const auto& refusal : refusals) {
    auto refused = screenshot(refusal.page);
    ASSERT_EQ(refused.wait_for(5s), std::future_status::ready) << refusal.page;
    response = refused.get();
    ASSERT_TRUE(response) << refusal.page;
    const boost::json::value failure = boost::json::parse(*response);
    EXPECT_EQ(failure.at("ok"), false) << *response;
    EXPECT_EQ(failure.at("code").as_string(), refusal.code) << *response;
    EXPECT_EQ(failure.at("error").as_string(), refusal.error) << *response;
  }
  EXPECT_EQ(web.ws->readText(500ms), std::nullopt);
  EXPECT_EQ(tab.ws->readText(100ms), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::testing
