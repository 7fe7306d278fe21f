#include "mcpkit/page_tools.h"

#include <gtest/gtest.h>

#include "protocol/json_text.h"
#include "protocol/socket_protocol.h"
#include "support/fake_app.h"
#include "support/test_support.h"

namespace nimbrel {

void PrintTo(const MCPToolResult& result, std::ostream* os) {
  *os << (result.isError ? "failure" : "text");
  for (const MCPContent& item : result.content) *os << " <" << item.plainText() << ">";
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
            R"({"description":"List browser pages currently connected through Nimbrel (id, url, )"
            R"(title, user agent, hidden: whether the tab is in the background, and joined: how )"
            R"(the page joined, by the snippet, the bookmark or the browser extension).",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{},)"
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

TEST(PageToolsTest, NewerRevisionsGetTitlesHintsAndTheOutputSchema) {
  const auto& tools = PageTools::definitions();
  std::string out;
  ASSERT_TRUE(tools[0].jsonValue({true, false}).appendCompact(out));
  EXPECT_NE(out.find(R"("annotations":{"openWorldHint":false,"readOnlyHint":true,)"
                     R"("title":"List connected pages"})"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("outputSchema"), std::string::npos);
  out.clear();
  ASSERT_TRUE(tools[1].jsonValue({true, true}).appendCompact(out));
  EXPECT_NE(out.find(R"("annotations":{"destructiveHint":true,"idempotentHint":false,)"
                     R"("openWorldHint":true,"readOnlyHint":false,"title":"Run JavaScript in a page"})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("title":"Run JavaScript in a page"})"), std::string::npos) << out;
  EXPECT_EQ(out.find("outputSchema"), std::string::npos);  // eval's text is the page's own JSON
  out.clear();
  ASSERT_TRUE(tools[0].jsonValue({true, true}).appendCompact(out));
  EXPECT_NE(out.find(R"("outputSchema":{"additionalProperties":false,"properties":{"pages":)"
                     R"({"items":{"additionalProperties":false,"properties":{"connected":)"
                     R"({"type":"string"},"hidden":{"type":"boolean"},"id":{"type":"string"},)"
                     R"("joined":{"type":"string"},"title":{"type":"string"},"url":)"
                     R"({"type":"string"},"userAgent":)"
                     R"({"type":"string"}},"required":["id","url","title","userAgent",)"
                     R"("connected","hidden"],"type":"object"},"type":"array"}},)"
                     R"("required":["pages"],"type":"object"})"),
            std::string::npos)
      << out;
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
      {R"({"ok":true,"value":"\u00a042\u2028"})", MCPToolResult::text("42")},
      {R"({"ok":true,"value":"{\"a\": [1, 2]}"})", MCPToolResult::text(R"({"a": [1, 2]})")},
      {R"({"ok":true,"value":""})", MCPToolResult::text("")},
      {R"({"value":"1","ok":true})", MCPToolResult::text("1")},  // another member order
      {R"j({"ok":false,"code":"no_page","error":"no such page connected (see list_pages)"})j",
       MCPToolResult::failure("no such page connected (see list_pages)")},
      {R"({"ok":true,"pages":[]})", MCPToolResult::failure("Nimbrel answered eval with a page list")},
      {R"({"ok":true})", MCPToolResult::failure("The app's response has neither pages nor a value")},
  };
  for (const auto& [line, expected] : cases) {
    answer(line);
    EXPECT_EQ(PageTools::eval(arguments, client()), expected) << line;
  }
  // A value no page can send (a lone surrogate where its text must be UTF-8) reads as the one
  // JSON reader reads it everywhere: U+FFFD in the text.
  answer(R"({"ok":true,"value":"\"\ud800\""})");
  EXPECT_EQ(PageTools::eval(arguments, client()), MCPToolResult::text("\"\xef\xbf\xbd\""));
  // A response that is not JSON is refused.
  answer(R"({"ok":true,"value":"\"\x\""})");
  const MCPToolResult refused = PageTools::eval(arguments, client());
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.content.at(0).text.rfind("The app's response is not valid: ", 0), 0u);
  app_.reset();
  EXPECT_EQ(PageTools::eval(arguments, client()),
            MCPToolResult::failure("Nimbrel is not running. Start the Nimbrel app, then try again."));
}

TEST_F(PageToolsAppTest, EvalPassesThePagesTextOnAsTheAppWroteIt) {
  // JSON a page's JSON.stringify writes and that a reader through doubles or a depth limit would
  // change: the last bits of doubles, long integers, escapes of lone surrogates and NUL, raw line
  // and paragraph separators, member order, deep nesting.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string pageText =
      R"([0.15838287025480557,90.28571428571429,123456789012345678901,5e-324,)"
      R"(1.7976931348623157e+308,"\ud800","a\u0000b","\u2028\u2029",)"
      "\"\xe2\x80\xa8\xf0\x9f\x98\x80\","
      R"({"b":1,"a":2,"1":3},)" +
      deep + "]";
  std::string literal;
  ASSERT_TRUE(json::appendString(literal, pageText));
  answer(R"({"ok":true,"value":)" + literal + "}");
  const MCPToolResult result = PageTools::eval(JSONValue(Object{{"code", "1"}}), client());
  EXPECT_EQ(result, MCPToolResult::text(pageText));
  std::string written;
  ASSERT_TRUE(result.appendJSON(written));
  EXPECT_EQ(written, R"({"content":[{"text":)" + literal + R"(,"type":"text"}],"isError":false})");
}

TEST_F(PageToolsAppTest, EvalRefusesCodeOverTheRequestLimitBeforeConnecting) {
  answer(R"({"ok":true,"value":"1"})");
  // The request line adds 23 bytes to the code: {"op":"eval","code":"..."}.
  const std::string fits(SocketProtocol::kMaxRequestBytes - 23, 'c');
  EXPECT_EQ(PageTools::eval(JSONValue(Object{{"code", fits}}), client()), MCPToolResult::text("1"));
  // Quotes take two bytes each once escaped.
  const std::string over(SocketProtocol::kMaxRequestBytes / 2, '"');
  EXPECT_EQ(PageTools::eval(JSONValue(Object{{"code", over}}), client()),
            MCPToolResult::failure(
                "the code is too large: its request to Nimbrel would be 1048599 bytes, over the "
                "limit of 1 MiB (1048576 bytes) for one request; send shorter code (for example, "
                "let the code fetch large data itself instead of carrying it)"));
  EXPECT_EQ(app_->connections(), 1);
}

TEST_F(PageToolsAppTest, ListPagesResults) {
  const auto withPages = [](MCPToolResult result, JSONValue::Array pages) {
    result.structuredContent = Object{{"pages", std::move(pages)}};
    return result;
  };
  const std::string page =
      R"({"id":"p1","url":"https://example.com/a/b","title":"T \"q\"","userAgent":"UA/1.0",)"
      R"("connected":"2026-01-02T03:04:05Z","hidden":false})";
  const std::pair<std::string, MCPToolResult> cases[] = {
      {R"({"ok":true,"pages":[]})",
       withPages(MCPToolResult::text(std::string(PageTools::kNoPagesText)), {})},
      {R"({"ok":true,"pages":[)" + page + "]}",
       withPages(MCPToolResult::text("[\n"
                           "  {\n"
                           "    \"connected\" : \"2026-01-02T03:04:05Z\",\n"
                           "    \"hidden\" : false,\n"
                           "    \"id\" : \"p1\",\n"
                           "    \"title\" : \"T \\\"q\\\"\",\n"
                           "    \"url\" : \"https://example.com/a/b\",\n"
                           "    \"userAgent\" : \"UA/1.0\"\n"
                           "  }\n"
                           "]"),
                 {Object{{"id", "p1"},
                         {"url", "https://example.com/a/b"},
                         {"title", "T \"q\""},
                         {"userAgent", "UA/1.0"},
                         {"connected", "2026-01-02T03:04:05Z"},
                         {"hidden", false}}})},
      // How the page joined, when the app says, sorted between "id" and "title".
      {R"({"ok":true,"pages":[{"id":"p2","url":"https://strict.example/app","title":"",)"
       R"("userAgent":"","connected":"","hidden":true,"joined":"extension"}]})",
       withPages(MCPToolResult::text("[\n"
                           "  {\n"
                           "    \"connected\" : \"\",\n"
                           "    \"hidden\" : true,\n"
                           "    \"id\" : \"p2\",\n"
                           "    \"joined\" : \"extension\",\n"
                           "    \"title\" : \"\",\n"
                           "    \"url\" : \"https://strict.example/app\",\n"
                           "    \"userAgent\" : \"\"\n"
                           "  }\n"
                           "]"),
                 {Object{{"id", "p2"},
                         {"url", "https://strict.example/app"},
                         {"title", ""},
                         {"userAgent", ""},
                         {"connected", ""},
                         {"hidden", true},
                         {"joined", "extension"}}})},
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
