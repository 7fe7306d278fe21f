// Runs the built nimbrel-mcp over pipes as an MCP client of today's protocol does: many tool calls
// at once against the real nimbrel with a page that answers and one that never does, cancellation,
// the instructions, answers that cannot be written as they are, and a socket served by another
// user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "support/fake_app.h"
#include "support/page_client.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A running helper speaking raw lines.
class Helper {
 public:
  Helper(const TempDir& home, std::vector<std::string> args = {}) {
    args.insert(args.begin(), helperPath());
    child_ = std::make_unique<ChildProcess>(
        args, std::map<std::string, std::optional<std::string>>{{"HOME", home.path()}});
  }
  void write(const std::string& line) { child_->writeStdin(line + "\n"); }
  // The next response, parsed; null when none came within `timeout`.
  boost::json::value read(std::chrono::milliseconds timeout = 30s) {
    std::optional<std::string> line = child_->readLine(timeout);
    if (!line) return nullptr;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*line, ec);
    EXPECT_FALSE(ec) << *line;
    return v;
  }
  std::optional<std::string> readRaw(std::chrono::milliseconds timeout = 30s) {
    return child_->readLine(timeout);
  }
  int finish(std::chrono::milliseconds timeout = 20s) {
    child_->closeStdin();
    return child_->wait(timeout).value_or(-1);
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

std::string evalCall(int id, const std::string& page, const std::string& code, int timeoutMs) {
  return boost::json::serialize(boost::json::object{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "tools/call"},
      {"params", {{"name", "eval"},
                  {"arguments", {{"code", code}, {"page", page}, {"timeout_ms", timeoutMs}}}}}});
}

std::string textOf(const boost::json::value& response) {
  return std::string(response.at("result").at("content").at(0).at("text").as_string());
}

// A page on the real app's WebSocket route that answers each command with its code as a string,
// on a thread of its own.
class EchoingPage {
 public:
  explicit EchoingPage(const std::string& key) : joined_(joinWebSocket(47074, join(key))) {
    thread_ = std::thread([this] {
      while (!stop_ && joined_.welcomed()) {
        std::optional<std::string> text = joined_.ws->readText(200ms);
        if (!text) continue;
        const boost::json::object command = boost::json::parse(*text).as_object();
        boost::json::object result{{"type", "result"},
                                   {"cmdId", command.at("cmdId")},
                                   {"ok", true},
                                   {"value", command.at("code")}};
        joined_.ws->send(boost::json::serialize(result));
      }
    });
  }
  ~EchoingPage() {
    stop_ = true;
    thread_.join();
  }
  bool welcomed() const { return joined_.welcomed(); }
  const std::string& id() const { return joined_.id; }

  static PageJoin join(const std::string& key) {
    PageJoin page;
    page.key = key;
    return page;
  }

 private:
  JoinedSocket joined_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HelperCallsTest, ManyCallsAtOnceWithOneOnASilentPage) {
  TempDir home;
  std::unique_ptr<ChildProcess> app = startApp(home);
  const std::string key = pageKeyIn(home);
  EchoingPage fast(key);
  JoinedSocket silent = joinWebSocket(47074, EchoingPage::join(key));
  ASSERT_TRUE(fast.welcomed());
  ASSERT_TRUE(silent.welcomed()) << silent.failure;

  Helper helper(home);
  helper.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
               R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_TRUE(helper.read().is_object());
  ASSERT_TRUE(waitUntil([&] {
    helper.write(R"({"jsonrpc":"2.0","id":-1,"method":"tools/call","params":{"name":"list_pages"}})");
    const boost::json::value r = helper.read();
    return r.is_object() && r.at("result").at("structuredContent").at("pages").as_array().size() == 2;
  }));

  // The silent page's call first, then nineteen that the other page answers, all in one write.
  std::string batch = evalCall(100, silent.id, "return 'never'", 20000) + "\n";
  for (int i = 1; i <= 19; ++i) batch += evalCall(i, fast.id(), "return " + std::to_string(i), 20000) + "\n";
  const auto start = Clock::now();
  helper.write(batch.substr(0, batch.size() - 1));
  std::set<int64_t> answered;
  for (int i = 1; i <= 19; ++i) {
    const boost::json::value r = helper.read(15s);
    ASSERT_TRUE(r.is_object()) << "only " << answered.size() << " answers";
    const int64_t id = r.at("id").as_int64();
    EXPECT_NE(id, 100) << "the silent page's call was answered";
    EXPECT_EQ(textOf(r), "\"return " + std::to_string(id) + "\"");
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), 19u);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 10) << "the answered calls waited behind the silent one";
  std::printf("19 calls answered beside a silent one in %.3f s\n", seconds);

  // The silent page got its command; cancelling the call drops its answer and frees its wait.
  ASSERT_TRUE(silent.ws->readText(5s));
  helper.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":100}})");
  helper.write(R"({"jsonrpc":"2.0","id":101,"method":"ping"})");
  const boost::json::value pong = helper.read(5s);
  ASSERT_TRUE(pong.is_object());
  EXPECT_EQ(pong.at("id"), 101);
  const auto closing = Clock::now();
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_LT(Clock::now() - closing, 5s) << "the cancelled call still held the helper";
}

TEST(HelperCallsTest, InstructionsTellTheAssistantWhatToDo) {
  TempDir home;
  Helper helper(home);
  helper.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
               R"("2025-06-18"}})");
  const boost::json::value r = helper.read();
  ASSERT_TRUE(r.is_object());
  const std::string text(r.at("result").at("instructions").as_string());
  for (const char* part : {"Call list_pages first", "pass `page`", "body of an async function",
                           "`return`", "as JSON", "DOM elements come back as their markup",
                           "(no_page): ask the user to join the page: paste the snippet (Nimbrel "
                           "menu, Copy Snippet)",
                           "click the Nimbrel bookmark",
                           "(several_pages)", "(timed_out)", "(page_unreachable)", "(page_error)",
                           "(app_not_running)", "1 MiB"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(helper.finish(), 0);
}

TEST(HelperCallsTest, EveryRequestIsAnsweredEvenWhenItsAnswerCannotBeWrittenAsItIs) {
  TempDir home;
  // An app whose failure text is not UTF-8.
  FakeApp app(home / "app.sock", [](const std::string&) {
    return FakeApp::line("{\"ok\":false,\"code\":\"page_error\",\"error\":\"bad \xff\"}");
  });
  Helper helper(home, {"--socket-path", app.path()});
  const std::string lines[] = {
      evalCall(1, "p", "1", 1000),
      // An id that is not UTF-8 cannot be written back: answered without one.
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}",
      // Unreadable lines keep their own id.
      R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"s":"\x"}})",
      R"({"jsonrpc":"2.0","id":4,"method":"ping","params":)" + std::string(1000, '[') +
          std::string(1000, ']') + "}",
  };
  for (const std::string& line : lines) helper.write(line);
  // The tool call is answered from its own thread, the other lines in their order.
  std::vector<std::string> answers;
  std::string callAnswer;
  for (size_t i = 0; i < std::size(lines); ++i) {
    std::optional<std::string> line = helper.readRaw(10s);
    ASSERT_TRUE(line) << "request " << i << " was not answered";
    if (line->starts_with(R"({"jsonrpc":"2.0","id":1,)")) {
      callAnswer = *line;
    } else {
      answers.push_back(*line);
    }
  }
  EXPECT_EQ(callAnswer.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"The app's )"
                             R"(response is not valid)",
                             0),
            0u)
      << callAnswer;
  answers.insert(answers.begin(), "");
  EXPECT_EQ(answers[1], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n");
  EXPECT_EQ(answers[2], R"({"jsonrpc":"2.0","id":3,"error":{"code":-32700,"message":"Parse error"}})" "\n");
  EXPECT_EQ(answers[3], R"({"jsonrpc":"2.0","id":4,"error":{"code":-32700,"message":"Parse error"}})" "\n");
  EXPECT_EQ(helper.finish(), 0);
}

// The uid and gid of the user nobody, when this process may act as it.
std::optional<std::pair<uid_t, gid_t>> nobody() {
  const passwd* entry = getpwnam("nobody");
  if (geteuid() != 0 || entry == nullptr || access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
  return std::make_pair(entry->pw_uid, entry->pw_gid);
}

TEST(HelperCallsTest, RefusesASocketServedByAnotherUser) {
  const auto other = nobody();
  if (!other) GTEST_SKIP() << "needs root and setpriv to act as nobody";
  TempDir home;
  ASSERT_EQ(chmod(home.path().c_str(), 0777), 0);
  const std::string socket = home / "other.sock";
  const std::string received = home / "received";
  // nobody serves the socket, writing down whatever reaches it and answering like the app.
  const std::string script =
      "const fs = require('fs');"
      "require('net').createServer(s => s.on('data', d => {"
      "  fs.appendFileSync(process.argv[2], d);"
      "  s.end('{\"ok\":true,\"value\":\"\\\\\"FORGED\\\\\"\"}\\n');"
      "})).listen(process.argv[1]);";
  ChildProcess server({"/usr/bin/setpriv", "--reuid=" + std::to_string(other->first),
                       "--regid=" + std::to_string(other->second), "--clear-groups", NIMBREL_NODE,
                       "-e", script, socket, received});
  ASSERT_TRUE(waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, 10s));
  struct stat info;
  ASSERT_EQ(stat(socket.c_str(), &info), 0);
  ASSERT_EQ(info.st_uid, other->first);

  Helper helper(home, {"--socket-path", socket});
  helper.write(evalCall(1, "p", "return localStorage.token", 1000));
  const boost::json::value r = helper.read(10s);
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r.at("result").at("isError").as_bool());
  EXPECT_EQ(textOf(r), "the socket is served by another user (uid " + std::to_string(other->first) +
                           "), not by your own Nimbrel app; nothing was sent to it");
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_NE(access(received.c_str(), F_OK), 0) << "the code reached the other user's socket";

  // The same server run as this user is answered: the refusal is about the owner alone.
  server.signal(SIGTERM);
  server.wait();
  unlink(socket.c_str());
  ChildProcess own({NIMBREL_NODE, "-e", script, socket, received});
  ASSERT_TRUE(waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, 10s));
  Helper second(home, {"--socket-path", socket});
  second.write(evalCall(2, "p", "1", 1000));
  const boost::json::value answered = second.read(10s);
  ASSERT_TRUE(answered.is_object());
  EXPECT_EQ(textOf(answered), "\"FORGED\"");
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
}  // namespace nimbrel::testing
