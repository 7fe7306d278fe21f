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

std::vector<MCPToolDefinition> makeDefinitions() {
  using Object = JSONValue::Object;
  const auto property = [](const char* type, const char* description) {
    return JSONValue(Object{{"type", type}, {"description", description}});
  };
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
  std::optional<std::string> page;
  if (const JSONValue* p = arguments["page"]; p != nullptr && p->stringValue() != nullptr &&
                                              !p->stringValue()->empty()) {
    page = *p->stringValue();
  }
  std::optional<int64_t> timeoutMs;
  if (const JSONValue* t = arguments["timeout_ms"]; t != nullptr && !t->isNull()) {
    // Integers as they are, fractions truncated, other types 0; a number past the int64 range
    // has no integer value and is refused like 0.
    const bool isNumber = t->ifInt() != nullptr || t->ifDouble() != nullptr;
    const int64_t ms = isNumber ? t->intValue().value_or(0) : 0;
    if (ms < 1) return MCPToolResult::failure(std::string(kTimeoutNotPositive));
    timeoutMs = ms;
  }

  Result<std::string> request =
      ProtocolRequest::eval(*code->stringValue(), std::move(page), timeoutMs).encoded();
  if (!request.ok()) return failureOf(request.error());
  // The app closes a connection whose request passes its limit; say so before connecting.
  if (request.value().size() > SocketProtocol::kMaxRequestBytes) {
    return MCPToolResult::failure(
        "the code is too large: its request to Nimbrel would be " +
        std::to_string(request.value().size()) + " bytes, over the limit of 1 MiB (" +
        std::to_string(SocketProtocol::kMaxRequestBytes) +
        " bytes) for one request; send shorter code (for example, let the code fetch large data "
        "itself instead of carrying it)");
  }
  Result<std::string> line = client.roundTrip(request.value(), evalWaitSeconds(timeoutMs));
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
