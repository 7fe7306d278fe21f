#include "mcpkit/mcp_server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/fake_app.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using testing::FakeApp;
using testing::TempDir;

// An in-memory file for the server's input, output or diagnostics.
class MemoryFile {
 public:
  // Writing moves the file offset to the end, so it is set back to 0; otherwise the server's first
  // read would see the end of input at once.
  explicit MemoryFile(std::string_view contents = {}) : fd_(memfd_create("mcp", 0)) {
    EXPECT_EQ(write(fd_, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    // Seeking to the end gives the size and leaves the offset there, and pread does not move it.
    // Reading the contents therefore does not disturb later writes, which still append.
    std::string out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

// Each test gets a new directory and log. Within one test the log is shared by all calls of serve,
// so its text adds up.
class MCPServerTest : public ::testing::Test {
 protected:
  // Serves `input` to its end and returns what the server wrote to its output.
  std::string serve(std::string_view input) {
    // Declared before the server so that they are closed after it is destroyed; the server needs
    // its output descriptor until then.
    MemoryFile in(input), out;
    MCPServer server(DaemonClient(dir_ / "app.sock", 5), out.fd(), log_.fd());
    server.run(in.fd());
    return out.contents();
  }

  TempDir dir_;
  MemoryFile log_;
};

TEST_F(MCPServerTest, AnswersEachLine) {
  // Pairs one input with the exact answer, without its line feed; an empty answer means nothing
  // may be written. No app listens in this test, which is why the list_pages call reports that it
  // is not running.
  const std::pair<std::string, std::string_view> cases[] = {
      {"\n", ""},
      {"\r\n", ""},
      {"hello\n", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"  \n", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":5})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":"x"})", R"({"jsonrpc":"2.0","id":"x","error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      // Lines no strict reader takes are still answered under their own id.
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"eval","arguments":)"
       R"({"code":"return '\x'"}}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":"deep","method":"ping","params":)" + std::string(300, '[') +
           std::string(300, ']') + "}",
       R"({"jsonrpc":"2.0","id":"deep","error":{"code":-32700,"message":"Parse error"}})"},
      // An id that cannot be written back as text leaves the answer without one.
      {"{\"id\":\"\xff\",\"method\":\"ping\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"Ping"})", ""},
      // Notifications are never answered, whatever their method.
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_pages"}})", ""},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Missing tool name"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":1}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Missing tool name"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Missing tool name"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"click"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown tool: click"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_pages"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"text":"Nimbrel is not running. )"
       R"(Start the Nimbrel app, then try again.","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"eval","arguments":null}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"eval needs 'code', a string of )"
       R"(JavaScript","type":"text"}],"isError":true}})"},
  };
  // Each row is served by a new server, so no state passes from one row to the next.
  for (const auto& [line, expected] : cases) {
    // The last line needs no line feed.
    EXPECT_EQ(serve(line), expected.empty() ? "" : std::string(expected) + "\n") << line;
  }
}

TEST_F(MCPServerTest, ListsToolsInOrder) {
  std::optional<JSONValue> response =
      JSONValue::parse(serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  ASSERT_TRUE(response.has_value());
  const JSONValue* tools = (*(*response)["result"])["tools"];
  ASSERT_NE(tools, nullptr);
  std::vector<std::string> names;
  for (const JSONValue& tool : *tools->arrayValue()) names.push_back(*tool["name"]->stringValue());
  EXPECT_EQ(names, (std::vector<std::string>{"list_pages", "eval", "navigate", "screenshot"}));
}

TEST_F(MCPServerTest, AnswersAScreenshotWithItsPicture) {
  FakeApp app(dir_ / "app.sock", [](const std::string&) {
    return FakeApp::line(
        R"({"ok":true,"value":"{\"png\":\"iVBORw0KGgo=\",\"width\":2,\"height\":3}"})");
  });
  const std::string out = serve(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"screenshot",)"
      R"("arguments":{"page":"p1"}}})");
  EXPECT_EQ(out,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"data":"iVBORw0KGgo=",)"
            R"("mimeType":"image/png","type":"image"},{"text":"2x3 PNG","type":"text"}],)"
            R"("isError":false}})"
            "\n");
  EXPECT_EQ(app.requests(), std::vector<std::string>{R"({"op":"screenshot","page":"p1"})"});
}

TEST_F(MCPServerTest, AnswersEachCallWhenItFinishesAndLogsOnlyToTheErrorFile) {
  // The app takes a while: the pings after the call are answered before it.
  FakeApp app(dir_ / "app.sock", [](const std::string&) {
    // The delay holds back the call's answer while the reading thread goes on to the last ping and
    // answers it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The value is itself JSON text: decoded once it is the string "a\nb" with its quotes and a
    // backslash, and that text is what the result must show, escaped again for the output line.
    return FakeApp::line(R"({"ok":true,"value":"\"a\\nb\""})");
  });
  // Covers three line endings at once: CR LF on the first line, a plain line feed on the next two,
  // and none on the last. The empty line is skipped, so four lines bring three answers.
  const std::string out = serve(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"eval\","
      "\"arguments\":{\"code\":\"return 'a\\\\nb'\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"three\",\"method\":\"ping\"}");
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"three\",\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"text\":\"\\\"a\\\\nb\\\"\","
            "\"type\":\"text\"}],\"isError\":false}}\n");
  // The backslash survives decoding and encoding again: the app gets a\\nb in its JSON, which is
  // a\nb in the code. No page or timeout was given, and none is sent.
  EXPECT_EQ(app.requests(), std::vector<std::string>{R"({"op":"eval","code":"return 'a\\nb'"})"});
  // The whole log is compared, so any further line written to it, such as a copy of a response,
  // would fail the test.
  EXPECT_EQ(log_.contents(), "[nimbrel-mcp] started, socket " + (dir_ / "app.sock") +
                                 "\n[nimbrel-mcp] stdin closed, exiting\n");
}

TEST_F(MCPServerTest, ServesALongLineArrivingInManyReads) {
  // At 65536 bytes a read, a million bytes take at least 16 reads to arrive. The line stays below
  // the server's default limit and below the 1 MiB that the instructions name for a request.
  const std::string code(1000 * 1000, 'c');
  FakeApp app(dir_ / "app.sock", [](const std::string&) { return FakeApp::line(R"({"ok":true,"value":"1"})"); });
  const std::string out = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                                R"({"name":"eval","arguments":{"code":")" + code + "\"}}}\n");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"1","type":"text"}],"isError":false}})"
                 "\n");
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0], R"({"op":"eval","code":")" + code + "\"}");
}

TEST_F(MCPServerTest, AToolCallSentAsANotificationIsNotRun) {
  // The app is ready to answer, so an empty request list shows that the call was not run, rather
  // than that there was no app to reach.
  FakeApp app(dir_ / "app.sock", [](const std::string&) { return FakeApp::line(R"({"ok":true,"value":"1"})"); });
  const std::string out =
      serve(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"eval","arguments":{"code":"1"}}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The ping's answer shows that the server went on after the ignored line.
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_TRUE(app.requests().empty());
}

TEST_F(MCPServerTest, RefusesALineOverTheLimitUnderItsIdAndServesTheNext) {
  // Puts the id near the start of the line, within the head that the splitter keeps of an overlong
  // line, so the refusal can carry it.
  const auto call = [](int id, size_t codeBytes) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"eval","arguments":{"code":")" +
           std::string(codeBytes, 'c') + "\"}}}\n";
  };
  FakeApp app(dir_ / "app.sock", [](const std::string&) { return FakeApp::line(R"({"ok":true,"value":"1"})"); });
  // The first line holds 3145728 bytes of code against the limit of 1048576 set below; the second
  // is far under it.
  MemoryFile in(call(1, 3 << 20) + call(2, 10));
  MemoryFile out;
  {
    MCPServer server(DaemonClient(dir_ / "app.sock", 5), out.fd(), log_.fd(),
                     MCPServer::kDefaultMaxCallsInFlight, 1 << 20);
    server.run(in.fd());
  }
  // The refusal is written by the reading thread before it takes up the second line, so this order
  // is certain.
  EXPECT_EQ(out.contents(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: the line )"
            R"(is longer than 1 MiB, the most a request may hold"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"1","type":"text"}],"isError":false}})"
            "\n");
  ASSERT_EQ(app.requests().size(), 1u) << "only the second call reaches the app";
  // Searched for rather than compared, because the log also holds the start and exit lines.
  EXPECT_NE(log_.contents().find("[nimbrel-mcp] refused a request line longer than 1 MiB\n"),
            std::string::npos);
}

// Inserts params as raw JSON text, so a row can pass an object or a bare null. The line feed at
// the end lets more requests follow.
std::string initialize(std::string_view params) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)" + std::string(params) + "}\n";
}

TEST_F(MCPServerTest, NegotiatesTheRevisionAndShowsWhatItDefines) {
  FakeApp app(dir_ / "app.sock", [](const std::string&) {
    return FakeApp::line(R"({"ok":true,"pages":[]})");
  });
  struct Case {
    std::string params;  // of initialize
    std::string answered;
    // The first flag expects the tool's annotations, from 2025-03-26 on; the second expects its
    // title, its output schema and structured results, from 2025-06-18 on.
    bool annotations, structured;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05", false, false},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26", true, false},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18", true, true},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25", true, true},
      {R"({"protocolVersion":"2030-01-01"})", "2025-11-25", true, true},  // unknown: the newest
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25", true, true},
      {R"({"protocolVersion":3})", "2024-11-05", false, false},  // none named
      {"null", "2024-11-05", false, false},
  };
  for (const Case& c : cases) {
    // The first two answers are written by the reading thread before the call is started, so the
    // three lines come out in the order of their ids, 0, 1 and 2.
    const std::string out =
        serve(initialize(c.params) + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" +
              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_pages"}})");
    std::vector<JSONValue> lines;
    // Only text ended by a line feed is collected, so the count of three also proves that every
    // answer ends in one. A line that is not JSON is kept as null and still counts.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(JSONValue::parse(out.substr(start, end - start)).value_or(JSONValue()));
    }
    ASSERT_EQ(lines.size(), 3u) << c.params;
    const JSONValue& init = *lines[0]["result"];
    EXPECT_EQ(*init["protocolVersion"], JSONValue(c.answered)) << c.params;
    EXPECT_EQ(*init["instructions"], JSONValue(MCPServer::instructions)) << c.params;
    EXPECT_EQ(*init["capabilities"], JSONValue(JSONValue::Object{{"tools", JSONValue::Object{}}}));
    const JSONValue& listPages = (*(*lines[1]["result"])["tools"]->arrayValue())[0];
    EXPECT_EQ(listPages["annotations"] != nullptr, c.annotations) << c.params;
    EXPECT_EQ(listPages["title"] != nullptr, c.structured) << c.params;
    EXPECT_EQ(listPages["outputSchema"] != nullptr, c.structured) << c.params;
    const JSONValue* structured = (*lines[2]["result"])["structuredContent"];
    EXPECT_EQ(structured != nullptr, c.structured) << c.params;
    // A failed expectation does not stop the test, so the pointer is checked again before it is
    // used.
    if (structured != nullptr) {
      EXPECT_EQ(*structured, JSONValue(JSONValue::Object{{"pages", JSONValue::Array{}}}));
    }
  }
}

TEST_F(MCPServerTest, CancelledCallsEndAtOnceAndGoUnanswered) {
  // A page that never answers.
  FakeApp app(dir_ / "app.sock", [](const std::string&) { return FakeApp::Reply{"", 0, true}; });
  const auto start = std::chrono::steady_clock::now();
  // The eval is started before the cancellation is read, as both are handled in order on the same
  // thread. The second cancellation names an id that was never used and must change nothing.
  // Without the first, run would wait for the silent app before returning.
  const std::string out = serve(
      R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"eval","arguments":{"code":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a","reason":"x"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"unknown"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The eval would wait 35 seconds on the silent app.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The cancelled call leaves no answer at all, not even an error.
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST_F(MCPServerTest, RefusesCallsBeyondTheBound) {
  FakeApp app(dir_ / "app.sock", [](const std::string&) { return FakeApp::Reply{"", 0, true}; });
  // The first two calls get no reply and fill both places, so the third is refused whatever the
  // timing. It names another tool, which shows that the bound counts calls of any tool together.
  // The cancellations come last: earlier they could free a place, and without them run would wait
  // for the app.
  MemoryFile in(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"eval","arguments":{"code":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"eval","arguments":{"code":"2"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_pages"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"
      "\n");
  MemoryFile out;
  {
    MCPServer server(DaemonClient(dir_ / "app.sock", 5), out.fd(), log_.fd(), 2);
    server.run(in.fd());
  }
  EXPECT_EQ(out.contents(),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"too many calls at once: 2 )"
            R"(tool calls are already running; wait for one to finish, then try again",)"
            R"("type":"text"}],"isError":true}})"
            "\n");
}

TEST_F(MCPServerTest, AnswersAResponseThatCannotBeEncodedWithAnError) {
  MemoryFile out;
  {
    MCPServer server(DaemonClient(dir_ / "app.sock", 5), out.fd(), log_.fd());
    // Calls send directly, without run. The first answer keeps its id, 4; in the second the id is
    // not valid UTF-8 either, so the error goes out with a null id.
    server.send(JSONRPCResponse::success(JSONRPCId{4}, JSONValue("bad \xff text")));
    server.send(JSONRPCResponse::success(JSONRPCId{"\xff"}, JSONValue("bad \xff text")));
  }
  EXPECT_EQ(out.contents(),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"The helper could not )"
            R"(encode its response: a text in it is not valid UTF-8"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"The helper could not )"
            R"(encode its response: a text in it is not valid UTF-8"}})"
            "\n");
  // One line for each failed response, and no start or exit line, because run was not called.
  EXPECT_EQ(log_.contents(),
            "[nimbrel-mcp] failed to encode response: a text in it is not valid UTF-8\n"
            "[nimbrel-mcp] failed to encode response: a text in it is not valid UTF-8\n");
}

}  // namespace
}  // namespace nimbrel
