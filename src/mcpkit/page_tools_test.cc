#include "mcpkit/page_tools.h"

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/test_support.h"

namespace nimbrel {

void PrintTo(const MCPToolResult& result, std::ostream* os) {
  *os << (result.isError ? "failure" : "text");
  for (const MCPContent& item : result.content) *os << " <" << item.text << ">";
}

namespace {

using testing::FakeApp;
using testing::TempDir;
using Object = JSONValue::Object;

TEST(PageToolsTest, Definitions) {
  const auto& tools = PageTools::definitions();
  ASSERT_EQ(tools.size(), 2u);
  std::string out;
  ASSERT_TRUE(tools[0].jsonValue().appendCompact(out));
  EXPECT_EQ(out,
            R"({"description":"List browser pages currently connected through the Nimbrel )"
            R"(connector (id, url, title, user agent, and hidden: whether the tab is in the )"
            R"(background).","inputSchema":{"additionalProperties":false,"properties":{},)"
            R"("type":"object"},"name":"list_pages"})");
  out.clear();
  ASSERT_TRUE(tools[1].jsonValue().appendCompact(out));
  EXPECT_EQ(out,
            R"({"description":"Run JavaScript in a connected page (full page JS context: DOM, )"
            R"(fetch, events, storage, anything). The code is the body of an async function; use )"
            R"(await and return. Captured console output and uncaught errors are in )"
            R"(window.__nimbrel.logs.","inputSchema":{"additionalProperties":false,"properties":)"
            R"({"code":{"description":"JavaScript run as the body of an async function in the )"
            R"(page; use return to send a value back (JSON-serialized; Elements come back as )"
            R"j(outerHTML)","type":"string"},"page":{"description":"page id from list_pages; )j"
            R"(optional when exactly one page is connected","type":"string"},"timeout_ms":)"
            R"({"description":"default 30000","type":"integer"}},"required":["code"],)"
            R"("type":"object"},"name":"eval"})");
}

// Runs tools against a fake app that answers every request with `answer`.
class PageToolsAppTest : public ::testing::Test {
 protected:
  void answer(std::string line) {
    app_ = std::make_unique<FakeApp>(dir_ / "app.sock",
                                     [line](const std::string&) { return FakeApp::line(line); });
  }
  DaemonClient client() const { return DaemonClient(dir_ / "app.sock", 5); }

  TempDir dir_;
  std::unique_ptr<FakeApp> app_;
};

TEST_F(PageToolsAppTest, EvalChecksItsArgumentsBeforeConnecting) {
  answer(R"({"ok":true,"value":"1"})");
  const std::string needsCode(PageTools::kEvalNeedsCode);
  const std::string positive(PageTools::kTimeoutNotPositive);
  const std::pair<JSONValue, std::string> cases[] = {
      {JSONValue("1+1"), needsCode},
      {JSONValue(Object{}), needsCode},
      {JSONValue(Object{{"code", 5}}), needsCode},
      {JSONValue(Object{{"code", nullptr}}), needsCode},
      {JSONValue(Object{{"code", "1"}, {"timeout_ms", 0}}), positive},
      {JSONValue(Object{{"code", "1"}, {"timeout_ms", -1}}), positive},
      {JSONValue(Object{{"code", "1"}, {"timeout_ms", 0.5}}), positive},
      {JSONValue(Object{{"code", "1"}, {"timeout_ms", "100"}}), positive},
      {JSONValue(Object{{"code", "1"}, {"timeout_ms", true}}), positive},
      {JSONValue(Object{{"code", "1"}, {"timeout_ms", 1e300}}), positive},
      {JSONValue(Object{{"code", "1"}, {"timeout_ms", -1e300}}), positive},
  };
  for (const auto& [arguments, message] : cases) {
    std::string shown;
    (void)arguments.appendCompact(shown);
    EXPECT_EQ(PageTools::eval(arguments, client()), MCPToolResult::failure(message)) << shown;
  }
  EXPECT_EQ(app_->connections(), 0);
}

TEST_F(PageToolsAppTest, EvalSendsWhatItWasGiven) {
  answer(R"({"ok":true,"value":"1"})");
  const std::pair<JSONValue, std::string> cases[] = {
      {Object{{"code", ""}}, R"({"op":"eval","code":""})"},
      {Object{{"code", "1"}, {"page", ""}, {"timeout_ms", nullptr}}, R"({"op":"eval","code":"1"})"},
      {Object{{"code", "1"}, {"page", 7}}, R"({"op":"eval","code":"1"})"},
      {Object{{"code", "a/b"}, {"page", "p1"}, {"timeout_ms", 1500}, {"x", 1}},
       R"({"op":"eval","code":"a/b","page":"p1","timeout_ms":1500})"},
      {Object{{"code", "1"}, {"timeout_ms", 7.9}}, R"({"op":"eval","code":"1","timeout_ms":7})"},
  };
  std::vector<std::string> expected;
  for (const auto& [arguments, request] : cases) {
    EXPECT_EQ(PageTools::eval(arguments, client()), MCPToolResult::text("1"));
    expected.push_back(request);
  }
  EXPECT_EQ(app_->requests(), expected);
  // The socket wait: the page's time plus five seconds.
  EXPECT_DOUBLE_EQ(PageTools::evalWaitSeconds(1500), 6.5);
  EXPECT_DOUBLE_EQ(PageTools::evalWaitSeconds(std::nullopt), 35);
}

TEST_F(PageToolsAppTest, EvalResults) {
  const JSONValue arguments(Object{{"code", "return 42"}});
  const std::pair<std::string, MCPToolResult> cases[] = {
      {R"({"ok":true,"value":"  42\n"})", MCPToolResult::text("42")},
      {R"({"ok":true,"value":"{\"a\": [1, 2]}"})", MCPToolResult::text(R"({"a": [1, 2]})")},
      {R"j({"ok":false,"code":"no_page","error":"no such page connected (see list_pages)"})j",
       MCPToolResult::failure("no such page connected (see list_pages)")},
      {R"({"ok":true,"pages":[]})", MCPToolResult::failure("Nimbrel answered eval with a page list")},
      {R"({"ok":true})", MCPToolResult::failure("The app's response has neither pages nor a value")},
  };
  for (const auto& [line, expected] : cases) {
    answer(line);
    EXPECT_EQ(PageTools::eval(arguments, client()), expected) << line;
  }
  app_.reset();
  EXPECT_EQ(PageTools::eval(arguments, client()),
            MCPToolResult::failure("Nimbrel is not running. Start the Nimbrel app, then try again."));
}

TEST_F(PageToolsAppTest, ListPagesResults) {
  const std::string page =
      R"({"id":"p1","url":"https://example.com/a/b","title":"T \"q\"","userAgent":"UA/1.0",)"
      R"("connected":"2026-01-02T03:04:05Z","hidden":false})";
  const std::pair<std::string, MCPToolResult> cases[] = {
      {R"({"ok":true,"pages":[]})", MCPToolResult::text(std::string(PageTools::kNoPagesText))},
      {R"({"ok":true,"pages":[)" + page + "]}",
       MCPToolResult::text("[\n"
                           "  {\n"
                           "    \"connected\" : \"2026-01-02T03:04:05Z\",\n"
                           "    \"hidden\" : false,\n"
                           "    \"id\" : \"p1\",\n"
                           "    \"title\" : \"T \\\"q\\\"\",\n"
                           "    \"url\" : \"https://example.com/a/b\",\n"
                           "    \"userAgent\" : \"UA/1.0\"\n"
                           "  }\n"
                           "]")},
      {R"({"ok":true,"value":"1"})", MCPToolResult::failure("Nimbrel answered list_pages with a value")},
      {R"({"ok":false,"code":"internal","error":"broken"})", MCPToolResult::failure("broken")},
  };
  for (const auto& [line, expected] : cases) {
    answer(line);
    EXPECT_EQ(PageTools::listPages(client()), expected) << line;
  }
  answer("not json");
  MCPToolResult invalid = PageTools::listPages(client());
  EXPECT_TRUE(invalid.isError);
  EXPECT_EQ(invalid.content.at(0).text.rfind("The app's response is not valid: ", 0), 0u);
  EXPECT_EQ(PageTools::run("list_pages", JSONValue(5), client()), invalid);  // arguments ignored
  EXPECT_EQ(PageTools::run("List_pages", JSONValue(), client()), std::nullopt);
}

TEST(PageToolsTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  42\n", "42"},
      {"\t\r\n\v\f", ""},
      {"", ""},
      {"a b", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},           // no-break space, ideographic space
      {"\xe2\x80\xa8\"s\"\xc2\x85", "\"s\""},   // line separator, next line
      {"\xc3\xa9", "\xc3\xa9"},                 // é stays
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},         // zero-width space is not white space
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(PageTools::trimmed(text), expected) << text;
}

}  // namespace
}  // namespace nimbrel
