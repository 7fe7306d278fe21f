#include "protocol/messages.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using Code = ProtocolErrorCode;

TEST(ProtocolRequestTest, ParsesRequests) {
  struct Case {
    std::string_view bytes;
    ProtocolRequest expected;
  };
  const Case cases[] = {
      {R"({"op":"list_pages"})", ProtocolRequest::listPages()},
      {R"({"op":"list_pages","timeout_ms":-5,"code":7})", ProtocolRequest::listPages()},
      {R"({"op":"eval","code":""})", ProtocolRequest::eval("")},
      {R"({"code":"1+1","op":"eval","page":"p1","timeout_ms":1500,"x":[]})",
       ProtocolRequest::eval("1+1", "p1", 1500)},
      {R"({"op":"eval","code":"1","page":""})", ProtocolRequest::eval("1")},
      {R"({"op":"eval","code":"1","page":7})", ProtocolRequest::eval("1")},
      {R"({"op":"eval","code":"1","page":null})", ProtocolRequest::eval("1")},
      {R"({"op":"eval","code":"1","timeout_ms":null})", ProtocolRequest::eval("1")},
      {R"({"op":"eval","code":"1","timeout_ms":7.9})", ProtocolRequest::eval("1", {}, 7)},
      {R"({"op":"eval","code":"1","timeout_ms":1})", ProtocolRequest::eval("1", {}, 1)},
      // Numbers past the 64-bit range saturate instead of wrapping into a bad value.
      {R"({"op":"eval","code":"1","timeout_ms":18446744073709551615})",
       ProtocolRequest::eval("1", {}, INT64_MAX)},
      {R"({"op":"eval","code":"1","timeout_ms":1e300})", ProtocolRequest::eval("1", {}, INT64_MAX)},
      {R"({"op":"eval","code":"1","timeout_ms":1e400})", ProtocolRequest::eval("1", {}, INT64_MAX)},
      {R"({"op":"eval","code":"1","timeout_ms":0.25e4})", ProtocolRequest::eval("1", {}, 2500)},
      // Strings as JSON writes them: escapes decoded, a lone surrogate as U+FFFD, a later
      // member of the same name winning.
      {R"({"op":"eval","code":"\u00e9\ud800","op":"eval"})",
       ProtocolRequest::eval("\xc3\xa9\xef\xbf\xbd")},
      // A navigation goes to an address or takes a step; null stands for a member left out.
      {R"({"op":"navigate","page":"p1","url":"https://a.example/?q=\"x\"","timeout_ms":900})",
       ProtocolRequest::navigate("https://a.example/?q=\"x\"", "p1", 900)},
      {R"({"op":"navigate","url":"about:blank","action":null,"code":7})",
       ProtocolRequest::navigate("about:blank")},
      {R"({"action":"back","op":"navigate","url":null})",
       ProtocolRequest::navigate(NavigateAction::back)},
      {R"({"op":"navigate","action":"forward","page":""})",
       ProtocolRequest::navigate(NavigateAction::forward)},
      {R"({"op":"navigate","action":"reload","timeout_ms":2.5})",
       ProtocolRequest::navigate(NavigateAction::reload, {}, 2)},
      {R"({"op":"screenshot"})", ProtocolRequest::screenshot()},
      {R"({"op":"screenshot","page":"p2","timeout_ms":100,"url":5,"action":"sideways"})",
       ProtocolRequest::screenshot("p2", 100)},
  };
  for (const Case& c : cases) {
    Result<ProtocolRequest> r = ProtocolRequest::parse(c.bytes);
    ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.expected) << c.bytes;
  }
}

TEST(ProtocolRequestTest, RefusesBadRequestsWithTheFirstFailingCheck) {
  const std::string_view notObject = "Body is not a single JSON object";
  const std::string_view noOp = "Request is missing 'op'";
  const std::string_view positive = "'timeout_ms' must be a positive number";
  const std::string_view neither = "navigate needs either 'url' or 'action'";
  const std::string_view both = "navigate takes either 'url' or 'action', not both";
  const std::string_view badURL = "'url' must be a non-empty string";
  const std::string_view badAction = "'action' must be back, forward or reload";
  struct Case {
    std::string_view bytes;
    Code code;
    std::string_view message;
  };
  const Case cases[] = {
      {"", Code::malformedRequest, notObject},
      {"[1]", Code::malformedRequest, notObject},
      {R"("list_pages")", Code::malformedRequest, notObject},
      {"42", Code::malformedRequest, notObject},
      {"null", Code::malformedRequest, notObject},
      {"{\"op\":", Code::malformedRequest, notObject},
      {R"({"op":"list_pages"} {})", Code::malformedRequest, notObject},
      {"\xff", Code::malformedRequest, notObject},
      {"{}", Code::malformedRequest, noOp},
      {R"({"op":5})", Code::malformedRequest, noOp},
      {R"({"op":"EVAL"})", Code::unsupportedOp, "Unrecognized op 'EVAL'"},
      {R"({"op":"List_Pages"})", Code::unsupportedOp, "Unrecognized op 'List_Pages'"},
      {R"({"op":"eval","timeout_ms":0})", Code::malformedRequest, "eval needs 'code'"},
      {R"({"op":"eval","code":1})", Code::malformedRequest, "eval needs 'code'"},
      {R"({"op":"eval","code":"1","timeout_ms":0})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":-1})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":0.5})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":"9"})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":[1]})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":true})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":-1e300})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":0e619})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":-0})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":1e-400})", Code::malformedRequest, positive},
      {R"({"op":"eval","code":"1","timeout_ms":01})", Code::malformedRequest, notObject},
      {R"({"op":"eval","code":"1","timeout_ms":NaN})", Code::malformedRequest, notObject},
      {R"({"op":"Navigate","url":"x"})", Code::unsupportedOp, "Unrecognized op 'Navigate'"},
      {R"({"op":"navigate"})", Code::malformedRequest, neither},
      {R"({"op":"navigate","url":null,"action":null,"timeout_ms":0})", Code::malformedRequest,
       neither},
      {R"({"op":"navigate","url":"x","action":"back"})", Code::malformedRequest, both},
      {R"({"op":"navigate","url":"","action":"back"})", Code::malformedRequest, both},
      {R"({"op":"navigate","url":"","timeout_ms":0})", Code::malformedRequest, badURL},
      {R"({"op":"navigate","url":7})", Code::malformedRequest, badURL},
      {R"({"op":"navigate","url":["x"]})", Code::malformedRequest, badURL},
      {R"({"op":"navigate","action":"Back"})", Code::malformedRequest, badAction},
      {R"({"op":"navigate","action":"go"})", Code::malformedRequest, badAction},
      {R"({"op":"navigate","action":1})", Code::malformedRequest, badAction},
      {R"({"op":"navigate","action":""})", Code::malformedRequest, badAction},
      {R"({"op":"navigate","action":"back","timeout_ms":0})", Code::malformedRequest, positive},
      {R"({"op":"screenshot","timeout_ms":-3})", Code::malformedRequest, positive},
  };
  for (const Case& c : cases) {
    Result<ProtocolRequest> r = ProtocolRequest::parse(c.bytes);
    ASSERT_FALSE(r.ok()) << c.bytes;
    EXPECT_EQ(r.error(), (ProtocolError{c.code, std::string(c.message)})) << c.bytes;
  }
}

TEST(ProtocolRequestTest, WritesMembersInOrderAndReadsBack) {
  const std::pair<ProtocolRequest, std::string_view> cases[] = {
      {ProtocolRequest::listPages(), R"({"op":"list_pages"})"},
      {ProtocolRequest::eval("1+1"), R"({"op":"eval","code":"1+1"})"},
      {ProtocolRequest::eval("a\n\"b\"\\", "p", 5),
       R"({"op":"eval","code":"a\n\"b\"\\","page":"p","timeout_ms":5})"},
      {ProtocolRequest::eval("x", {}, 9), R"({"op":"eval","code":"x","timeout_ms":9})"},
      {ProtocolRequest::navigate("https://a.example/\u2028\"", "p", 5),
       "{\"op\":\"navigate\",\"url\":\"https://a.example/\u2028\\\"\","
       "\"page\":\"p\",\"timeout_ms\":5}"},
      {ProtocolRequest::navigate(NavigateAction::back), R"({"op":"navigate","action":"back"})"},
      {ProtocolRequest::navigate(NavigateAction::forward, {}, 3),
       R"({"op":"navigate","action":"forward","timeout_ms":3})"},
      {ProtocolRequest::navigate(NavigateAction::reload, "q"),
       R"({"op":"navigate","action":"reload","page":"q"})"},
      {ProtocolRequest::screenshot(), R"({"op":"screenshot"})"},
      {ProtocolRequest::screenshot("p", 7), R"({"op":"screenshot","page":"p","timeout_ms":7})"},
  };
  for (const auto& [request, text] : cases) {
    Result<std::string> bytes = request.encoded();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), text);
    EXPECT_EQ(ProtocolRequest::parse(bytes.value()).value(), request) << text;
  }
}

PageInfo samplePage(std::string id, bool hidden = false, std::string joined = "") {
  return {std::move(id), "https://example.com/a/b", "Ex \"ample\"", "UA/1.0", "2026-12-16T10:00:00Z",
          hidden, std::move(joined)};
}

TEST(ProtocolResponseTest, WritesEachCaseExactly) {
  const std::pair<ProtocolResponse, std::string_view> cases[] = {
      {ProtocolResponse::pages({}), R"({"ok":true,"pages":[]})"},
      {ProtocolResponse::pages({samplePage("p1"), samplePage("p2", true),
                                samplePage("p3", false, "extension")}),
       R"({"ok":true,"pages":[)"
       R"({"id":"p1","url":"https://example.com/a/b","title":"Ex \"ample\"","userAgent":"UA/1.0","connected":"2026-12-16T10:00:00Z","hidden":false},)"
       R"({"id":"p2","url":"https://example.com/a/b","title":"Ex \"ample\"","userAgent":"UA/1.0","connected":"2026-12-16T10:00:00Z","hidden":true},)"
       R"({"id":"p3","url":"https://example.com/a/b","title":"Ex \"ample\"","userAgent":"UA/1.0","connected":"2026-12-16T10:00:00Z","hidden":false,"joined":"extension"}]})"},
      {ProtocolResponse::value(R"({"a":1})"), R"({"ok":true,"value":"{\"a\":1}"})"},
      {ProtocolResponse::value("\"line\nbreak\""), R"({"ok":true,"value":"\"line\nbreak\""})"},
      {ProtocolResponse::failure({Code::noPage, "x"}), R"({"ok":false,"code":"no_page","error":"x"})"},
      {ProtocolResponse::failure({Code::internalFailure, ""}), R"({"ok":false,"code":"internal","error":""})"},
      // Text that is not UTF-8 cannot be written as JSON: the fixed fallback goes out instead.
      {ProtocolResponse::value("\xc3"), ProtocolResponse::kEncodingFallback},
  };
  for (const auto& [response, text] : cases) {
    const std::string bytes = response.encoded();
    EXPECT_EQ(bytes, text);
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    // The value's response written straight from its text is the same bytes.
    if (const ProtocolResponse::Value* value = response.ifValue()) {
      EXPECT_EQ(ProtocolResponse::encodedValue(value->json), text);
      if (text != ProtocolResponse::kEncodingFallback) {
        EXPECT_EQ(ProtocolResponse::encodedValue(value->json, utf8::Known::valid), text);
      }
    }
  }
  // The fallback reaches the helper as a failure it reads like any other, with a reason to show.
  const Result<ProtocolResponse> fallback =
      ProtocolResponse::decode(ProtocolResponse::kEncodingFallback);
  ASSERT_TRUE(fallback.ok()) << fallback.error().message;
  const ProtocolError* error = fallback.value().ifFailure();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, Code::internalFailure);
  EXPECT_FALSE(error->message.empty());
}

TEST(ProtocolResponseTest, DecodesEveryCaseAndRoundTrips) {
  const std::pair<std::string_view, ProtocolResponse> cases[] = {
      {R"({"ok":false})",
       ProtocolResponse::failure({Code::internalFailure, "The app reported a failure without a message"})},
      {R"({"ok":false,"code":"nope","error":"e"})", ProtocolResponse::failure({Code::internalFailure, "e"})},
      {R"({"ok":false,"code":"app_not_running","error":"e"})",
       ProtocolResponse::failure({Code::appNotRunning, "e"})},
      {R"({"ok":false,"code":"no_page","error":""})", ProtocolResponse::failure({Code::noPage, ""})},
      {R"({"ok":true,"pages":[],"value":"1"})", ProtocolResponse::pages({})},
      {R"({"value":"2","ok":true,"pages":null,"extra":{}})", ProtocolResponse::value("2")},
  };
  for (const auto& [text, expected] : cases) {
    Result<ProtocolResponse> r = ProtocolResponse::decode(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(r.value(), expected) << text;
  }
  for (Code code : kAllErrorCodes) {
    ProtocolResponse failure = ProtocolResponse::failure({code, "m"});
    EXPECT_EQ(ProtocolResponse::decode(failure.encoded()).value(), failure) << wireText(code);
  }
  ProtocolResponse pages = ProtocolResponse::pages(
      {samplePage("a"), samplePage("b", true), samplePage("c", false, "bookmark")});
  EXPECT_EQ(ProtocolResponse::decode(pages.encoded()).value(), pages);
}

TEST(ProtocolResponseTest, RefusesInvalidResponses) {
  const std::string_view cases[] = {
      R"({"ok":1,"value":"1"})",
      R"({"value":"1"})",
      R"({"ok":null,"value":"1"})",
      R"({"ok":true,"value":1})",
      R"({"ok":true,"pages":{}})",
      R"({"ok":false,"code":3})",
      R"({"ok":true,"pages":[{"id":"a","url":"u","title":"t","userAgent":"ua","connected":"c"}]})",
      R"({"ok":true,"pages":[{"id":"a","url":"u","title":"t","userAgent":"ua","connected":"c","hidden":0}]})",
      R"({"ok":true,"pages":[{"id":"a","url":"u","title":"t","userAgent":"ua","connected":"c","hidden":true,"joined":null}]})",
      "[]",
      "",
      "{\"ok\":tr",
  };
  const std::string prefix = "The app's response is not valid: ";
  for (std::string_view text : cases) {
    Result<ProtocolResponse> r = ProtocolResponse::decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code, Code::internalFailure) << text;
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << text << ": " << r.error().message;
  }
  Result<ProtocolResponse> neither = ProtocolResponse::decode(R"({"ok":true})");
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error(), (ProtocolError{Code::internalFailure,
                                            "The app's response has neither pages nor a value"}));
}

TEST(ProtocolErrorCodeTest, WireTextsAreExactAndOneToOne) {
  // Entries pair by index with kAllErrorCodes, so a new code needs its text at the same place
  // here; the loop below runs to the size of that array.
  const std::string_view texts[] = {"malformed_request", "unsupported_op", "no_page",
                                    "several_pages",     "page_unreachable", "timed_out",
                                    "page_error",        "internal",         "app_not_running"};
  for (size_t i = 0; i < kAllErrorCodes.size(); ++i) {
    EXPECT_EQ(wireText(kAllErrorCodes[i]), texts[i]);
    EXPECT_EQ(errorCodeFromWire(texts[i]), kAllErrorCodes[i]);
  }
  // Matching is by exact letters, and a C++ case name is no wire text: internalFailure travels as
  // internal.
  EXPECT_EQ(errorCodeFromWire("NO_PAGE"), std::nullopt);
  EXPECT_EQ(errorCodeFromWire("internalFailure"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel
