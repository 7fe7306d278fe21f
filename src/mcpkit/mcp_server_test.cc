#include "mcpkit/mcp_server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/fake_app.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using testing::FakeApp;
using testing::TempDir;

// An in-memory file for the server's input, output or diagnostics.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view contents = {}) : fd_(memfd_create("mcp", 0)) {
    EXPECT_EQ(write(fd_, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

class MCPServerTest : public ::testing::Test {
 protected:
  // Serves `input` to its end and returns what the server wrote to its output.
  std::string serve(std::string_view input) {
    MemoryFile in(input), out;
    MCPServer server(DaemonClient(dir_ / "app.sock", 5), out.fd(), log_.fd());
    server.run(in.fd());
    return out.contents();
  }

  TempDir dir_;
  MemoryFile log_;
};

TEST_F(MCPServerTest, AnswersEachLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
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
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},)"
       R"("protocolVersion":"1999-01-01","serverInfo":{"name":"nimbrel","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"capabilities":{"tools":{}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"nimbrel","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":3}})",
       R"({"jsonrpc":"2.0","id":null,"result":{"capabilities":{"tools":{}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"nimbrel","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"Ping"})", ""},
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
  ASSERT_EQ(tools->arrayValue()->size(), 2u);
  EXPECT_EQ(*(*tools->arrayValue())[0]["name"]->stringValue(), "list_pages");
  EXPECT_EQ(*(*tools->arrayValue())[1]["name"]->stringValue(), "eval");
}

TEST_F(MCPServerTest, AnswersInOrderAndLogsOnlyToTheErrorFile) {
  FakeApp app(dir_ / "app.sock",
              [](const std::string&) { return FakeApp::line(R"({"ok":true,"value":"\"a\\nb\""})"); });
  const std::string out = serve(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"eval\","
      "\"arguments\":{\"code\":\"return 'a\\\\nb'\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"three\",\"method\":\"ping\"}");
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"text\":\"\\\"a\\\\nb\\\"\","
            "\"type\":\"text\"}],\"isError\":false}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"three\",\"result\":{}}\n");
  EXPECT_EQ(app.requests(), std::vector<std::string>{R"({"op":"eval","code":"return 'a\\nb'"})"});
  EXPECT_EQ(log_.contents(), "[nimbrel-mcp] started, socket " + (dir_ / "app.sock") +
                                 "\n[nimbrel-mcp] stdin closed, exiting\n");
}

TEST_F(MCPServerTest, ServesALongLineArrivingInManyReads) {
  const std::string code(3 * 1024 * 1024, 'c');
  FakeApp app(dir_ / "app.sock", [](const std::string&) { return FakeApp::line(R"({"ok":true,"value":"1"})"); });
  const std::string out = serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                                R"({"name":"eval","arguments":{"code":")" + code + "\"}}}\n");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"1","type":"text"}],"isError":false}})"
                 "\n");
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0], R"({"op":"eval","code":")" + code + "\"}");
}

}  // namespace
}  // namespace nimbrel
