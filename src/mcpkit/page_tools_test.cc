/*
 * Pins the exact texts, request lines and results of the page tools, so a change in wording,
 * member order or limits shows up as a failed comparison. The plain tests read the definitions and
 * the trimming helper and need no application. The fixture tests first put a canned response line
 * behind a socket with answer(), then call a tool through a new client() on the same path and
 * compare the whole result. What the fake app recorded, its requests and its number of
 * connections, shows what went over the socket, or that nothing did. Most cases sit in tables, and
 * each loop streams its input so that a failing row can be told apart.
 */
#include "mcpkit/page_tools.h"

#include <gtest/gtest.h>

#include "protocol/json_text.h"
#include "protocol/messages.h"
#include "protocol/socket_protocol.h"
#include "support/fake_app.h"
#include "support/test_support.h"

namespace nimbrel {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of MCPToolResult and outside the unnamed one below. Without it a failed comparison of two
// results would not show their texts readably.
void PrintTo(const MCPToolResult& result, std::ostream* os) {
  *os << (result.isError ? "failure" : "text");
  for (const MCPContent& item : result.content) {
    // An image is shown by its type and the length of its base64 text, not by the data, which
    // would swamp the failure message. The number counts encoded characters, so it is larger than
    // the size of the picture itself.
    if (item.isImage()) {
      *os << " <" << item.mimeType << ", " << item.imageData.size() << " bytes>";
    } else {
      *os << " <" << item.plainText() << ">";
    }
  }
  // Two results can have the same content and still differ here, so the structured part is printed
  // too. The outcome of appendCompact is dropped because this is only display; the comparison has
  // already been made.
  if (result.structuredContent) {
    std::string structured;
    (void)result.structuredContent->appendCompact(structured);
    *os << " structured " << structured;
  }
}

namespace {

using testing::FakeApp;
using testing::TempDir;
using Object = JSONValue::Object;

// Compares the first two definitions as whole JSON texts, since the assistant reads these words to
// decide how to call a tool. Objects come out with their members sorted by name, hence
// "description", "inputSchema", "name". Called without arguments, jsonValue() leaves out titles,
// annotations and the output schema.
TEST(PageToolsTest, Definitions) {
  const auto& tools = PageTools::definitions();
  ASSERT_EQ(tools.size(), 4u);
  std::string out;
  ASSERT_TRUE(tools[0].jsonValue().appendCompact(out));
  EXPECT_EQ(out,
            R"({"description":"List browser pages currently connected through Nimbrel (id, url, )"
            R"(title, user agent, hidden: whether the tab is in the background, and joined: how )"
            R"(the page joined, by the snippet, the bookmark or the browser extension).",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{},)"
            R"("type":"object"},"name":"list_pages"})");
  // appendCompact adds to the end of the string, so without this the second comparison would see
  // both definitions in a row.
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

// The two flags of jsonValue() are independent: the first adds title and annotations, the second
// the output schema. The list_pages definition is written with {true, false} and then {true, true}
// to show that its schema depends on the second flag alone, while eval has none to show even with
// both set.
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
  // Here "joined" is among the properties but not among the required ones, because the app may
  // leave it out. Properties are sorted by name, whereas "required" is an array and keeps the
  // order in which it was written.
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

// Finds the tools by position, so the order list_pages, eval, navigate, screenshot is part of what
// the tests hold fixed. NavigateResults also relies on index 2 being navigate.
TEST(PageToolsTest, NavigateAndScreenshotDefinitions) {
  const auto& tools = PageTools::definitions();
  ASSERT_EQ(tools.size(), 4u);
  const MCPToolDefinition& navigate = tools[2];
  const MCPToolDefinition& screenshot = tools[3];
  EXPECT_EQ(navigate.name, "navigate");
  EXPECT_EQ(screenshot.name, "screenshot");
  // Every step the schema offers is one the app takes.
  const JSONValue* steps = (*navigate.inputSchema["properties"])["action"];
  // Looking up a missing member gives a null pointer, so this has to stop the test before the next
  // line dereferences it. The same null is what the check of "required" further down expects.
  ASSERT_NE(steps, nullptr);
  ASSERT_EQ((*steps)["enum"]->arrayValue()->size(), 3u);
  // Passes each offered step through the protocol's own parser. A step added to the schema but not
  // to the protocol fails here, and the size check above catches one that is added or dropped in
  // both.
  for (const JSONValue& step : *(*steps)["enum"]->arrayValue()) {
    EXPECT_TRUE(navigateActionFromWire(*step.stringValue()).has_value()) << *step.stringValue();
  }
  // Neither url nor action is required on its own: the tool says which one is missing.
  EXPECT_EQ(navigate.inputSchema["required"], nullptr);
  EXPECT_TRUE(navigate.outputSchema.has_value());
  EXPECT_FALSE(screenshot.outputSchema.has_value());  // its picture is image content
}

// Runs tools against a fake app that answers every request with `answer`.
class PageToolsAppTest : public ::testing::Test {
 protected:
  // Starts a new FakeApp, so a table can call this once per row. The new one is constructed before
  // the assignment destroys the old one, and both use the same path. The handler keeps its own
  // copy of the line, as it runs long after this call has returned.
  void answer(std::string line) {
    app_ = std::make_unique<FakeApp>(dir_ / "app.sock",
                                     [line](const std::string&) { return FakeApp::line(line); });
  }
  // Makes a new client from the path alone, so it can be called whether or not an app is there.
  // EvalResults uses this after app_.reset() to get the answer for an application that is not
  // running.
  DaemonClient client() const { return DaemonClient(dir_ / "app.sock", 5); }

  // Declared before app_ so that it is destroyed after it: the fake app must be gone before the
  // directory that holds its socket is removed.
  TempDir dir_;
  std::unique_ptr<FakeApp> app_;
};

// A valid answer is set up on purpose: a tool that connected in spite of bad arguments would
// return "1" and fail the comparison at once.
TEST_F(PageToolsAppTest, EvalChecksItsArgumentsBeforeConnecting) {
  answer(R"({"ok":true,"value":"1"})");
  const std::string needsCode(PageTools::kEvalNeedsCode);
  const std::string positive(PageTools::kTimeoutNotPositive);
  // The first four rows cover arguments that are no object and a code that is missing, a number or
  // null. Of the timeouts, 0.5 is refused because its whole part is 0, "100" and true because they
  // are not numbers, and 1e300 because no int64_t can hold it; converting such a double unchecked
  // would be undefined behaviour.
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
  // The messages alone would not prove that the checks come first. This count does: after eleven
  // refused calls the app has seen no connection.
  EXPECT_EQ(app_->connections(), 0);
}

// Shows which arguments are refused and which are passed over. An empty code is sent as it is, a
// page that is empty or not a string is left out as if not given, a null timeout means the app's
// default, and the unknown member "x" is ignored. A timeout of 7.9 loses its fraction and goes out
// as 7.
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
  // One FakeApp serves all the rows, so its list holds one request per row in call order. A tool
  // that sent twice, or added a member, would break this comparison even if its results were
  // right.
  EXPECT_EQ(app_->requests(), expected);
  // The socket wait: the page's time plus five seconds.
  EXPECT_DOUBLE_EQ(PageTools::evalWaitSeconds(1500), 6.5);
  // 1500 ms give 1.5 + 5 = 6.5 seconds, and without a timeout the default of 30000 ms gives 30 + 5
  // = 35. The surplus lets the app report a page's timeout itself before the socket wait ends.
  EXPECT_DOUBLE_EQ(PageTools::evalWaitSeconds(std::nullopt), 35);
}

// Covers what eval makes of each kind of response. The value is trimmed at both ends but otherwise
// left alone, so the spaces inside {"a": [1, 2]} stay. A failure carries the app's error text and
// drops its code, and a page list is refused as the wrong kind of answer even though it is well
// formed.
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
  // The three bytes EF BF BD are U+FFFD in UTF-8; the quotes around them belong to the page's own
  // JSON text.
  EXPECT_EQ(PageTools::eval(arguments, client()), MCPToolResult::text("\"\xef\xbf\xbd\""));
  // A response that is not JSON is refused.
  answer(R"({"ok":true,"value":"\"\x\""})");
  const MCPToolResult refused = PageTools::eval(arguments, client());
  EXPECT_TRUE(refused.isError);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // message is the reader's own wording and is left open.
  EXPECT_EQ(refused.content.at(0).text.rfind("The app's response is not valid: ", 0), 0u);
  // Takes the application away, so the next call fails to connect and must say so in words the
  // user can act on.
  app_.reset();
  EXPECT_EQ(PageTools::eval(arguments, client()),
            MCPToolResult::failure("Nimbrel is not running. Start the Nimbrel app, then try again."));
}

// Guards the rule that eval passes the page's JSON on as text. Parsing it and writing it again
// would, for example, round 123456789012345678901 to a double, sort "b", "a", "1" by name, or fail
// at 1000 nested arrays.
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
  // The literal sent by the app is expected again, byte for byte, in the written result. The
  // comparison before this one covers the decoded text, this one what goes out to the assistant.
  EXPECT_EQ(written, R"({"content":[{"text":)" + literal + R"(,"type":"text"}],"isError":false})");
}

TEST_F(PageToolsAppTest, EvalRefusesCodeOverTheRequestLimitBeforeConnecting) {
  answer(R"({"ok":true,"value":"1"})");
  // The request line adds 23 bytes to the code: {"op":"eval","code":"..."}.
  const std::string fits(SocketProtocol::kMaxRequestBytes - 23, 'c');
  // With 1048576 - 23 = 1048553 characters the request is exactly 1048576 bytes long, so the limit
  // itself is still allowed.
  EXPECT_EQ(PageTools::eval(JSONValue(Object{{"code", fits}}), client()), MCPToolResult::text("1"));
  // Quotes take two bytes each once escaped.
  const std::string over(SocketProtocol::kMaxRequestBytes / 2, '"');
  // 524288 quotes are far below the limit as code, but escaped they make 1048576 bytes, and with
  // the 23 around them 1048599. The check therefore has to measure the encoded request, not the
  // code.
  EXPECT_EQ(PageTools::eval(JSONValue(Object{{"code", over}}), client()),
            MCPToolResult::failure(
                "the code is too large: its request to Nimbrel would be 1048599 bytes, over the "
                "limit of 1 MiB (1048576 bytes) for one request; send shorter code (for example, "
                "let the code fetch large data itself instead of carrying it)"));
  // Only the code that fitted reached the app; the refused one made no connection.
  EXPECT_EQ(app_->connections(), 1);
}

// Each success is compared in both forms, the text and the structured pages. With no pages the
// text tells the user how to join one, while the structured part is still an empty list, so a
// program reading it needs no special case.
TEST_F(PageToolsAppTest, ListPagesResults) {
  // Takes the result by value, so the structured part is added to a copy and the rows can build
  // their expected results in place.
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
  // The argument 5 is no object, yet the result equals that of the direct call: list_pages does
  // not look at its arguments. The next line shows that one capital letter is enough for run() to
  // find no tool.
  EXPECT_EQ(PageTools::run("list_pages", JSONValue(5), client()), invalid);  // arguments ignored
  EXPECT_EQ(PageTools::run("List_pages", JSONValue(), client()), std::nullopt);
}

// Null counts as not given, so two nulls are "neither". Whether both are present is decided before
// either is examined, so an empty url together with an action is reported as both and not as a bad
// url. Actions are compared exactly, which is why "Back" is refused.
TEST_F(PageToolsAppTest, NavigateAndScreenshotCheckTheirArgumentsBeforeConnecting) {
  answer(R"({"ok":true,"value":"{}"})");
  const std::string neither(PageTools::kNavigateNeedsWhere);
  const std::string both(PageTools::kNavigateTakesOne);
  const std::string badURL(PageTools::kURLNotString);
  const std::string badAction(PageTools::kActionNotKnown);
  const std::string positive(PageTools::kTimeoutNotPositive);
  const std::pair<JSONValue, std::string> cases[] = {
      {JSONValue("https://a.example/"), neither},
      {Object{}, neither},
      {Object{{"url", nullptr}, {"action", nullptr}, {"page", "p1"}}, neither},
      {Object{{"url", "https://a.example/"}, {"action", "back"}}, both},
      {Object{{"url", ""}, {"action", "reload"}}, both},
      {Object{{"url", ""}}, badURL},
      {Object{{"url", 5}}, badURL},
      {Object{{"url", JSONValue::Array{"https://a.example/"}}}, badURL},
      {Object{{"action", "Back"}}, badAction},
      {Object{{"action", "sideways"}}, badAction},
      {Object{{"action", 1}}, badAction},
      {Object{{"action", ""}}, badAction},
      {Object{{"action", "back"}, {"timeout_ms", 0}}, positive},
      {Object{{"url", "https://a.example/"}, {"timeout_ms", "100"}}, positive},
  };
  for (const auto& [arguments, message] : cases) {
    std::string shown;
    (void)arguments.appendCompact(shown);
    EXPECT_EQ(PageTools::navigate(arguments, client()), MCPToolResult::failure(message)) << shown;
  }
  EXPECT_EQ(PageTools::screenshot(JSONValue(Object{{"timeout_ms", -1}}), client()),
            MCPToolResult::failure(positive));
  // An address whose request would pass the app's limit.
  const MCPToolResult huge = PageTools::navigate(
      JSONValue(Object{{"url", std::string(SocketProtocol::kMaxRequestBytes, 'u')}}), client());
  EXPECT_TRUE(huge.isError);
  // The request {"op":"navigate","url":"..."} adds 26 bytes to the address, and 1048576 + 26 =
  // 1048602. Only the start is compared, as the advice at the end differs from that of eval.
  EXPECT_EQ(huge.content.at(0).text.rfind("the address is too large: its request to Nimbrel would "
                                          "be 1048602 bytes, over the limit of 1 MiB",
                                          0),
            0u)
      << huge.content.at(0).text;
  EXPECT_EQ(app_->connections(), 0);
}

TEST_F(PageToolsAppTest, NavigateAndScreenshotSendWhatTheyWereGiven) {
  // Every request fails in the page: the app's text is the result's.
  answer(R"({"ok":false,"code":"page_error","error":"screenshots need the Nimbrel browser )"
         R"(extension: this page joined by the snippet"})");
  using Tool = MCPToolResult (*)(const JSONValue&, const DaemonClient&);
  // Holds the tool as a function pointer, so navigate and screenshot can share one table and one
  // loop.
  struct Case {
    Tool tool;
    JSONValue arguments;
    std::string request;
  };
  // A null url or action is left out of the request, so giving one beside the other is no
  // conflict. Page and timeout follow the same rules as for eval: "" and 7 are dropped as pages,
  // and 9.5 goes out as 9. Screenshot also takes a null argument value and ignores a url.
  const Case cases[] = {
      {PageTools::navigate, Object{{"url", "https://a.example/?q=\"x\""}},
       R"({"op":"navigate","url":"https://a.example/?q=\"x\""})"},
      {PageTools::navigate, Object{{"action", "back"}}, R"({"op":"navigate","action":"back"})"},
      {PageTools::navigate, Object{{"action", "forward"}, {"page", "p1"}},
       R"({"op":"navigate","action":"forward","page":"p1"})"},
      {PageTools::navigate, Object{{"action", "reload"}, {"url", nullptr}, {"timeout_ms", 2500}},
       R"({"op":"navigate","action":"reload","timeout_ms":2500})"},
      {PageTools::navigate,
       Object{{"url", "about:blank"}, {"action", nullptr}, {"page", ""}, {"timeout_ms", nullptr}},
       R"({"op":"navigate","url":"about:blank"})"},
      {PageTools::navigate,
       Object{{"url", "https://b.example/"}, {"page", "p2"}, {"timeout_ms", 9.5}},
       R"({"op":"navigate","url":"https://b.example/","page":"p2","timeout_ms":9})"},
      {PageTools::screenshot, JSONValue(), R"({"op":"screenshot"})"},
      {PageTools::screenshot, Object{{"page", 7}, {"url", "x"}}, R"({"op":"screenshot"})"},
      {PageTools::screenshot, Object{{"page", "p3"}, {"timeout_ms", 100}},
       R"({"op":"screenshot","page":"p3","timeout_ms":100})"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(c.tool(c.arguments, client()),
              MCPToolResult::failure("screenshots need the Nimbrel browser extension: this page "
                                     "joined by the snippet"))
        << c.request;
    expected.push_back(c.request);
  }
  // Has to come before the run() comparisons below, which send further requests to the same app
  // and would lengthen its list.
  EXPECT_EQ(app_->requests(), expected);
  EXPECT_EQ(PageTools::run("navigate", JSONValue(Object{{"action", "back"}}), client()),
            PageTools::navigate(JSONValue(Object{{"action", "back"}}), client()));
  EXPECT_EQ(PageTools::run("screenshot", JSONValue(), client()),
            PageTools::screenshot(JSONValue(), client()));
}

// Whether `structured` is what `schema` (an object's properties, each of one type, and no others)
// allows.
bool fitsSchema(const JSONValue& structured, const JSONValue& schema) {
  // The structured value must be an object, since the pointer from ifObject() is used unchecked.
  // Members that the schema requires but the value lacks are not looked for; what is checked is
  // that each member present is named by the schema and, for strings and booleans, has its type.
  const JSONValue* properties = schema["properties"];
  for (const auto& [name, value] : *structured.ifObject()) {
    const JSONValue* property = (*properties)[name];
    if (property == nullptr) return false;
    const std::string& type = *(*property)["type"]->stringValue();
    if (type == "string" && value.stringValue() == nullptr) return false;
    if (type == "boolean" && value.ifBool() == nullptr) return false;
  }
  return true;
}

// The app's value is itself JSON text inside a JSON string, so navigate has to read it a second
// time. It then picks out the members it knows: either a string url with a string title, or left
// set to true.
TEST_F(PageToolsAppTest, NavigateResults) {
  const auto structured = [](MCPToolResult result, Object record) {
    result.structuredContent = std::move(record);
    return result;
  };
  const std::string leaves =
      ". It joined by the snippet or the bookmark, so it leaves Nimbrel once the new document "
      "loads: join it again there, or join the tab with the Nimbrel browser extension, which "
      "keeps it joined across navigation.";
  const std::string unexpected =
      "Nimbrel answered navigate with something other than the page's address and title";
  // The same address is asked for in each row, yet {"left":true} yields a text without one. The
  // address shown comes from the answer, not from the arguments. A url that is a number is dropped
  // when the page is leaving, but without left it makes the whole answer unusable.
  const JSONValue arguments(Object{{"url", "https://b.example/"}});
  const std::pair<std::string, MCPToolResult> cases[] = {
      // A page the extension joined, once loaded; members beyond its address and title are not
      // passed on.
      {R"({"ok":true,"value":"{\"url\":\"https://b.example/\",\"title\":\"B \\\"q\\\"\",)"
       R"(\"id\":\"p1\"}"})",
       structured(MCPToolResult::text("{\n"
                                      "  \"title\" : \"B \\\"q\\\"\",\n"
                                      "  \"url\" : \"https://b.example/\"\n"
                                      "}"),
                  {{"url", "https://b.example/"}, {"title", "B \"q\""}})},
      // A page joined by the snippet or the bookmark, leaving.
      {R"({"ok":true,"value":"{\"left\":true,\"url\":\"https://b.example/\"}"})",
       structured(MCPToolResult::text("The page is navigating to https://b.example/" + leaves),
                  {{"left", true}, {"url", "https://b.example/"}})},
      {R"({"ok":true,"value":"{\"left\":true}"})",
       structured(MCPToolResult::text("The page is navigating" + leaves), {{"left", true}})},
      {R"({"ok":true,"value":"{\"left\":true,\"url\":7}"})",
       structured(MCPToolResult::text("The page is navigating" + leaves), {{"left", true}})},
      {R"({"ok":true,"value":"{\"left\":false}"})", MCPToolResult::failure(unexpected)},
      {R"({"ok":true,"value":"{\"url\":\"https://b.example/\"}"})",
       MCPToolResult::failure(unexpected)},
      {R"({"ok":true,"value":"{\"url\":\"https://b.example/\",\"title\":null}"})",
       MCPToolResult::failure(unexpected)},
      {R"({"ok":true,"value":"\"https://b.example/\""})", MCPToolResult::failure(unexpected)},
      {R"({"ok":true,"pages":[]})",
       MCPToolResult::failure("Nimbrel answered navigate with a page list")},
      {R"({"ok":false,"code":"timed_out","error":"the page did not load within 30000 ms"})",
       MCPToolResult::failure("the page did not load within 30000 ms")},
  };
  // definitions() returns a reference to a list built once, so this reference into it stays valid
  // for the whole loop.
  const JSONValue& schema = *PageTools::definitions()[2].outputSchema;
  for (const auto& [line, expected] : cases) {
    answer(line);
    const MCPToolResult result = PageTools::navigate(arguments, client());
    EXPECT_EQ(result, expected) << line;
    // Failures carry no structured content, so just the successes are held against the schema that
    // navigate publishes.
    if (result.structuredContent) {
      EXPECT_TRUE(fitsSchema(*result.structuredContent, schema)) << line;
    }
  }
}

TEST_F(PageToolsAppTest, ScreenshotResults) {
  // The first bytes of a PNG, in base64.
  const std::string png = "iVBORw0KGgoAAAANSUhEUg==";
  // The order matters in the comparison: the picture comes first, then the text with its size.
  MCPToolResult picture;
  picture.content = {MCPContent::image(png, "image/png"), MCPContent::plain("1280x720 PNG")};
  const std::string unexpected =
      "Nimbrel answered screenshot with something other than a PNG picture and its size";
  // Builds a response from bare members: it puts them in braces and encodes the object as a
  // string, because the app sends a picture's record as text within "value".
  const auto value = [](std::string members) {
    std::string literal;
    (void)json::appendString(literal, "{" + members + "}");
    return R"({"ok":true,"value":)" + literal + "}";
  };
  // Member order and extra members make no difference. The picture must be non-empty, valid
  // base64, and both sizes must be there as numbers, so "1280" in quotes, a height of -1 and a
  // missing height are refused with the same message.
  const std::pair<std::string, MCPToolResult> cases[] = {
      {value(R"("png":")" + png + R"(","width":1280,"height":720)"), picture},
      {value(R"("height":720,"png":")" + png + R"(","width":1280,"more":1)"), picture},
      {value(R"("png":"not base64!","width":1280,"height":720)"),
       MCPToolResult::failure(unexpected)},
      {value(R"("png":"","width":1280,"height":720)"), MCPToolResult::failure(unexpected)},
      {value(R"("png":")" + png + R"(","width":"1280","height":720)"),
       MCPToolResult::failure(unexpected)},
      {value(R"("png":")" + png + R"(","width":1280,"height":-1)"),
       MCPToolResult::failure(unexpected)},
      {value(R"("png":")" + png + R"(","width":1280)"), MCPToolResult::failure(unexpected)},
      {value(R"("width":1280,"height":720)"), MCPToolResult::failure(unexpected)},
      {R"({"ok":true,"pages":[]})",
       MCPToolResult::failure("Nimbrel answered screenshot with a page list")},
  };
  for (const auto& [line, expected] : cases) {
    answer(line);
    EXPECT_EQ(PageTools::screenshot(JSONValue(), client()), expected) << line;
  }
  std::string written;
  ASSERT_TRUE(picture.appendJSON(written));
  // The base64 text leaves exactly as it came in, under "data", without being decoded and encoded
  // again.
  EXPECT_EQ(written, R"({"content":[{"data":")" + png +
                         R"(","mimeType":"image/png","type":"image"},)"
                         R"({"text":"1280x720 PNG","type":"text"}],"isError":false})");
}

// White space is recognised by whole characters, not by single bytes. The zero-width space shares
// its first two bytes with the line separator, yet one stays and the other goes. Text made of
// white space alone becomes empty, and white space between other characters is kept.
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
