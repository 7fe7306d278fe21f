#include "mcpkit/page_tools.h"

#include <cmath>

#include "protocol/json_reader.h"
#include "protocol/messages.h"
#include "protocol/socket_protocol.h"
#include "protocol/utf8.h"

namespace nimbrel::PageTools {

namespace {

// Seconds the helper waits on the socket beyond the page's own time limit.
constexpr double kEvalGraceSeconds = 5;

// The shape of list_pages's structuredContent: {"pages":[...]}, one record per page.
JSONValue pageListSchema() {
  using Object = JSONValue::Object;
  const auto typed = [](const char* type) { return JSONValue(Object{{"type", type}}); };
  JSONValue page = Object{
      {"type", "object"},
      {"properties", Object{{"id", typed("string")},
                            {"url", typed("string")},
                            {"title", typed("string")},
                            {"userAgent", typed("string")},
                            {"connected", typed("string")},
                            {"hidden", typed("boolean")},
                            // Absent for a program's page and from an app made before.
                            {"joined", typed("string")}}},
      {"required", JSONValue::Array{"id", "url", "title", "userAgent", "connected", "hidden"}},
      {"additionalProperties", false},
  };
  return Object{
      {"type", "object"},
      {"properties", Object{{"pages", Object{{"type", "array"}, {"items", std::move(page)}}}}},
      {"required", JSONValue::Array{"pages"}},
      {"additionalProperties", false},
  };
}

// The shape of navigate's structuredContent: the page's address and title once loaded, or
// {"left":true} and the address it is leaving for.
JSONValue navigationSchema() {
  using Object = JSONValue::Object;
  const auto typed = [](const char* type) { return JSONValue(Object{{"type", type}}); };
  return Object{
      {"type", "object"},
      {"properties",
       Object{{"url", typed("string")}, {"title", typed("string")}, {"left", typed("boolean")}}},
      {"additionalProperties", false},
  };
}

std::vector<MCPToolDefinition> makeDefinitions() {
  using Object = JSONValue::Object;
  const auto property = [](const char* type, const char* description) {
    return JSONValue(Object{{"type", type}, {"description", description}});
  };
  // What navigate and screenshot take beside their own arguments.
  const JSONValue pageProperty = property(
      "string", "The page id from list_pages; may be left out when one page is connected");
  const JSONValue timeoutProperty = property("integer", "default 30000");
  return {
      {"list_pages",
       "List browser pages currently connected through Nimbrel (id, url, title, user agent, "
       "hidden: whether the tab is in the background, and joined: how the page joined, by the "
       "snippet, the bookmark or the browser extension).",
       Object{{"type", "object"}, {"properties", Object{}}, {"additionalProperties", false}},
       "List connected pages",
       // Reads the app's list and nothing else.
       Object{{"readOnlyHint", true}, {"openWorldHint", false}},
       pageListSchema()},
      {"eval",
       "Run JavaScript in a connected page (full page JS context: DOM, fetch, events, storage, "
       "anything). The code is the body of an async function; use await and return. Captured "
       "console output and uncaught errors are in window.__nimbrel.logs.",
       Object{
           {"type", "object"},
           {"properties",
            Object{
                {"code", property("string",
                                  "JavaScript run as the body of an async function in the page; "
                                  "use return to send a value back (JSON-serialized; Elements "
                                  "come back as outerHTML)")},
                {"page", property("string",
                                  "page id from list_pages; optional when exactly one page is "
                                  "connected")},
                {"timeout_ms", property("integer", "default 30000")},
            }},
           {"required", JSONValue::Array{"code"}},
           {"additionalProperties", false},
       },
       "Run JavaScript in a page",
       // Runs any code in the user's logged-in pages, which reach the web.
       Object{{"readOnlyHint", false},
              {"destructiveHint", true},
              {"idempotentHint", false},
              {"openWorldHint", true}},
       std::nullopt},
      {"navigate",
       "Send a connected page to an address (url), or back, forward or reload it (action), and "
       "answer once it has loaded with its new address and title. A page joined with the Nimbrel "
       "browser extension keeps its id and stays joined; a page joined by the snippet or the "
       "bookmark leaves Nimbrel when another document loads, and must be joined again there.",
       Object{
           {"type", "object"},
           {"properties",
            Object{
                {"page", pageProperty},
                {"url", property("string", "The address to go to")},
                {"action",
                 Object{{"type", "string"},
                        {"enum", JSONValue::Array{"back", "forward", "reload"}},
                        {"description", "Instead of url: go back, go forward or reload"}}},
                {"timeout_ms", timeoutProperty},
            }},
           {"additionalProperties", false},
       },
       "Navigate a page",
       // Loads other documents in the user's tabs, which reach the web; what a page does on
       // loading is its own, and a reload may send a form again.
       Object{{"readOnlyHint", false},
              {"destructiveHint", false},
              {"idempotentHint", false},
              {"openWorldHint", true}},
       navigationSchema()},
      {"screenshot",
       "A PNG picture of what a connected page's tab shows, without bringing the tab to the "
       "front. Works for pages joined with the Nimbrel browser extension.",
       Object{
           {"type", "object"},
           {"properties", Object{{"page", pageProperty}, {"timeout_ms", timeoutProperty}}},
           {"additionalProperties", false},
       },
       "Screenshot a page",
       // Looks at the tab and changes nothing.
       Object{{"readOnlyHint", true},
              {"destructiveHint", false},
              {"idempotentHint", true},
              {"openWorldHint", false}},
       std::nullopt},
  };
}

// The character at text[i] and its length; U+FFFD with length 1 for a broken byte.
utf8::Decoded codePointAt(std::string_view text, size_t i) {
  const utf8::Decoded d = utf8::decode(text, i);
  return d.length == 0 ? utf8::Decoded{0xFFFD, 1} : d;
}

bool isWhiteSpaceOrNewline(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// A failed tool result carrying the message of `error` alone.
MCPToolResult failureOf(const ProtocolError& error) { return MCPToolResult::failure(error.message); }

// The failure for an answer to `op` that is not `expected`.
ProtocolError unexpectedAnswer(std::string_view op, std::string_view expected) {
  return internalFailure("Nimbrel answered " + std::string(op) + " with something other than " +
                         std::string(expected));
}

// The member `name` of the arguments, nothing when it is absent or null.
const JSONValue* given(const JSONValue& arguments, std::string_view name) {
  const JSONValue* member = arguments[name];
  return member != nullptr && !member->isNull() ? member : nullptr;
}

// What every command for a page takes beside its own arguments.
struct ForPage {
  std::optional<std::string> page;  // none: the app picks the one page connected
  std::optional<int64_t> timeoutMs;  // none: the app's default
};

// "page" (a string; any other value, and "", leave the choice to the app) and "timeout_ms",
// which when given must be a positive integer.
Result<ForPage> readForPage(const JSONValue& arguments) {
  ForPage forPage;
  if (const JSONValue* p = arguments["page"]; p != nullptr && p->stringValue() != nullptr &&
                                              !p->stringValue()->empty()) {
    forPage.page = *p->stringValue();
  }
  if (const JSONValue* t = given(arguments, "timeout_ms")) {
    // Integers as they are, fractions truncated, other types 0; a number past the int64 range
    // has no integer value and is refused like 0.
    const bool isNumber = t->ifInt() != nullptr || t->ifDouble() != nullptr;
    const int64_t ms = isNumber ? t->intValue().value_or(0) : 0;
    if (ms < 1) {
      return ProtocolError{ProtocolErrorCode::malformedRequest, std::string(kTimeoutNotPositive)};
    }
    forPage.timeoutMs = ms;
  }
  return forPage;
}

// Sends `request` for a page and reads its response line, waiting the page's time and the grace
// on the socket. The app closes a connection whose request passes its limit, so such a request is
// refused before connecting, saying that `subject` is too large and then `advice`.
Result<std::string> pageRoundTrip(const Result<std::string>& request,
                                  std::optional<int64_t> timeoutMs, std::string_view subject,
                                  std::string_view advice, const DaemonClient& client) {
  if (!request.ok()) return request.error();
  if (request.value().size() > SocketProtocol::kMaxRequestBytes) {
    return ProtocolError{
        ProtocolErrorCode::malformedRequest,
        std::string(subject) + " is too large: its request to Nimbrel would be " +
            std::to_string(request.value().size()) + " bytes, over the limit of 1 MiB (" +
            std::to_string(SocketProtocol::kMaxRequestBytes) + " bytes) for one request" +
            std::string(advice)};
  }
  return client.roundTrip(request.value(), evalWaitSeconds(timeoutMs));
}

// The JSON object of the app's answer to `op`, or the failure: the app's own, the helper's in
// reaching it, or one saying that the answer is not `expected`.
Result<JSONValue> objectAnswer(std::string_view op, std::string_view expected,
                               const Result<std::string>& line) {
  if (!line.ok()) return line.error();
  Result<ProtocolResponse> response = ProtocolResponse::decode(line.value());
  if (!response.ok()) return response.error();
  if (const ProtocolError* failure = response.value().ifFailure()) return *failure;
  const ProtocolResponse::Value* value = response.value().ifValue();
  if (value == nullptr) {
    return internalFailure("Nimbrel answered " + std::string(op) + " with a page list");
  }
  std::optional<JSONValue> object = JSONValue::parse(value->json);
  if (!object || object->ifObject() == nullptr) return unexpectedAnswer(op, expected);
  return std::move(*object);
}

// The result for a response line in the app's own form for a value (ProtocolResponse's kValueHead,
// a string literal, kValueTail), taken without reading the value again: its string literal is
// checked and passed on as it is, taking the line's bytes. Nothing, leaving the line as it was,
// for any other line and for a value with white space at either end, which the full reading trims.
std::optional<MCPToolResult> passedOnValue(std::string& line) {
  constexpr std::string_view kHead = ProtocolResponse::kValueHead;
  constexpr std::string_view kTail = ProtocolResponse::kValueTail;
  if (line.size() < kHead.size() + 2 + kTail.size() || !line.starts_with(kHead) ||
      !line.ends_with(kTail)) {
    return std::nullopt;
  }
  const std::string_view text(line);
  const size_t end = line.size() - kTail.size();  // just past the literal's closing quote
  const json::StringScan scan = json::scanString(text, kHead.size());
  if (!scan.ok() || scan.end != end) return std::nullopt;
  const json::StringEnds ends = json::stringEnds(text.substr(kHead.size(), end - kHead.size()));
  if (isWhiteSpaceOrNewline(ends.first) || isWhiteSpaceOrNewline(ends.last)) return std::nullopt;
  // The line becomes the text in place: megabytes are moved, not copied.
  line.resize(end - 1);
  line.erase(0, kHead.size() + 1);
  return MCPToolResult::escapedText(std::move(line));
}

}  // namespace

const std::vector<MCPToolDefinition>& definitions() {
  static const std::vector<MCPToolDefinition> kDefinitions = makeDefinitions();
  return kDefinitions;
}

std::optional<MCPToolResult> run(std::string_view name, const JSONValue& arguments,
                                 const DaemonClient& client) {
  if (name == "list_pages") return listPages(client);
  if (name == "eval") return eval(arguments, client);
  if (name == "navigate") return navigate(arguments, client);
  if (name == "screenshot") return screenshot(arguments, client);
  return std::nullopt;
}

MCPToolResult listPages(const DaemonClient& client) {
  Result<ProtocolResponse> response = client.send(ProtocolRequest::listPages());
  if (!response.ok()) return failureOf(response.error());
  if (const ProtocolResponse::Pages* pages = response.value().ifPages()) {
    MCPToolResult result = MCPToolResult::text(
        pages->empty() ? std::string(kNoPagesText) : pageListText(*pages));
    result.structuredContent = JSONValue::Object{{"pages", pageRecords(*pages)}};
    return result;
  }
  if (const ProtocolError* failure = response.value().ifFailure()) return failureOf(*failure);
  return MCPToolResult::failure("Nimbrel answered list_pages with a value");
}

MCPToolResult eval(const JSONValue& arguments, const DaemonClient& client) {
  const JSONValue* code = arguments["code"];
  if (code == nullptr || code->stringValue() == nullptr) {
    return MCPToolResult::failure(std::string(kEvalNeedsCode));
  }
  Result<ForPage> forPage = readForPage(arguments);
  if (!forPage.ok()) return failureOf(forPage.error());
  const std::optional<int64_t> timeoutMs = forPage.value().timeoutMs;

  Result<std::string> line = pageRoundTrip(
      ProtocolRequest::eval(*code->stringValue(), std::move(forPage.value().page), timeoutMs)
          .encoded(),
      timeoutMs, "the code",
      "; send shorter code (for example, let the code fetch large data itself instead of "
      "carrying it)",
      client);
  if (!line.ok()) return failureOf(line.error());
  if (std::optional<MCPToolResult> passed = passedOnValue(line.value())) return std::move(*passed);
  Result<ProtocolResponse> response = ProtocolResponse::decode(line.value());
  if (!response.ok()) return failureOf(response.error());
  if (const ProtocolResponse::Value* value = response.value().ifValue()) {
    return MCPToolResult::text(std::string(trimmed(value->json)));
  }
  if (const ProtocolError* failure = response.value().ifFailure()) return failureOf(*failure);
  return MCPToolResult::failure("Nimbrel answered eval with a page list");
}

MCPToolResult navigate(const JSONValue& arguments, const DaemonClient& client) {
  const JSONValue* url = given(arguments, "url");
  const JSONValue* action = given(arguments, "action");
  if (url == nullptr && action == nullptr) {
    return MCPToolResult::failure(std::string(kNavigateNeedsWhere));
  }
  if (url != nullptr && action != nullptr) {
    return MCPToolResult::failure(std::string(kNavigateTakesOne));
  }
  NavigateTo to;
  if (url != nullptr) {
    if (url->stringValue() == nullptr || url->stringValue()->empty()) {
      return MCPToolResult::failure(std::string(kURLNotString));
    }
    to = *url->stringValue();
  } else {
    const std::string* step = action->stringValue();
    const std::optional<NavigateAction> known =
        step != nullptr ? navigateActionFromWire(*step) : std::nullopt;
    if (!known) return MCPToolResult::failure(std::string(kActionNotKnown));
    to = *known;
  }
  Result<ForPage> forPage = readForPage(arguments);
  if (!forPage.ok()) return failureOf(forPage.error());
  const std::optional<int64_t> timeoutMs = forPage.value().timeoutMs;

  constexpr std::string_view kExpected = "the page's address and title";
  Result<JSONValue> answer = objectAnswer(
      "navigate", kExpected,
      pageRoundTrip(
          ProtocolRequest::navigate(std::move(to), std::move(forPage.value().page), timeoutMs)
              .encoded(),
          timeoutMs, "the address", "", client));
  if (!answer.ok()) return failureOf(answer.error());
  const JSONValue& object = answer.value();
  const JSONValue* address = object["url"];
  const std::string* addressText = address != nullptr ? address->stringValue() : nullptr;
  if (const JSONValue* left = object["left"]; left != nullptr && left->ifBool() != nullptr &&
                                              *left->ifBool()) {
    // A page joined by the snippet or the bookmark said it is going; nothing waits for the load.
    MCPToolResult result = MCPToolResult::text(leavingText(addressText));
    JSONValue::Object record{{"left", true}};
    if (addressText != nullptr) record.emplace("url", *addressText);
    result.structuredContent = std::move(record);
    return result;
  }
  const JSONValue* title = object["title"];
  if (addressText == nullptr || title == nullptr || title->stringValue() == nullptr) {
    return failureOf(unexpectedAnswer("navigate", kExpected));
  }
  JSONValue record = JSONValue::Object{{"url", *addressText}, {"title", *title->stringValue()}};
  std::string text;
  // Both texts come from a decoded JSON line, so they are valid UTF-8 and this cannot fail.
  (void)record.appendPretty(text);
  MCPToolResult result = MCPToolResult::text(std::move(text));
  result.structuredContent = std::move(record);
  return result;
}

MCPToolResult screenshot(const JSONValue& arguments, const DaemonClient& client) {
  Result<ForPage> forPage = readForPage(arguments);
  if (!forPage.ok()) return failureOf(forPage.error());
  const std::optional<int64_t> timeoutMs = forPage.value().timeoutMs;

  constexpr std::string_view kExpected = "a PNG picture and its size";
  Result<JSONValue> answer = objectAnswer(
      "screenshot", kExpected,
      pageRoundTrip(
          ProtocolRequest::screenshot(std::move(forPage.value().page), timeoutMs).encoded(),
          timeoutMs, "the page id", "", client));
  if (!answer.ok()) return failureOf(answer.error());
  const JSONValue& object = answer.value();
  const JSONValue* png = object["png"];
  const JSONValue* width = object["width"];
  const JSONValue* height = object["height"];
  // The picture goes on as the base64 it came in; a client refuses image data that is not base64,
  // so such an answer fails here, where it can say why.
  if (png == nullptr || png->stringValue() == nullptr ||
      !MCPContent::isBase64(*png->stringValue()) || width == nullptr ||
      width->ifInt() == nullptr || *width->ifInt() < 0 || height == nullptr ||
      height->ifInt() == nullptr || *height->ifInt() < 0) {
    return failureOf(unexpectedAnswer("screenshot", kExpected));
  }
  MCPToolResult result;
  result.content.push_back(MCPContent::image(*png->stringValue(), "image/png"));
  result.content.push_back(MCPContent::plain(std::to_string(*width->ifInt()) + "x" +
                                             std::to_string(*height->ifInt()) + " PNG"));
  return result;
}

std::string leavingText(const std::string* url) {
  std::string text = "The page is navigating";
  if (url != nullptr) text += " to " + *url;
  text +=
      ". It joined by the snippet or the bookmark, so it leaves Nimbrel once the new document "
      "loads: join it again there, or join the tab with the Nimbrel browser extension, which "
      "keeps it joined across navigation.";
  return text;
}

double evalWaitSeconds(std::optional<int64_t> timeoutMs) {
  return static_cast<double>(timeoutMs.value_or(SocketProtocol::defaultEvalTimeoutMs)) / 1000 +
         kEvalGraceSeconds;
}

JSONValue::Array pageRecords(const std::vector<PageInfo>& pages) {
  JSONValue::Array array;
  array.reserve(pages.size());
  for (const PageInfo& page : pages) {
    JSONValue::Object record;
    record.emplace("id", page.id);
    record.emplace("url", page.url);
    record.emplace("title", page.title);
    record.emplace("userAgent", page.userAgent);
    record.emplace("connected", page.connected);
    record.emplace("hidden", page.hidden);
    if (!page.joined.empty()) record.emplace("joined", page.joined);
    array.emplace_back(std::move(record));
  }
  return array;
}

std::string pageListText(const std::vector<PageInfo>& pages) {
  std::string text;
  // Page texts come from a decoded JSON line, so they are valid UTF-8 and this cannot fail.
  (void)JSONValue(pageRecords(pages)).appendPretty(text);
  return text;
}

std::string_view trimmed(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const utf8::Decoded d = codePointAt(text, begin);
    if (!isWhiteSpaceOrNewline(d.codePoint)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = utf8::lastStart(text, end, begin);
    const utf8::Decoded d = codePointAt(text, start);
    if (start + d.length != end || !isWhiteSpaceOrNewline(d.codePoint)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace nimbrel::PageTools
