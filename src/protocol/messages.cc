#include "protocol/messages.h"

#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace nimbrel {

namespace {

ProtocolError malformed(std::string message) {
  return {ProtocolErrorCode::malformedRequest, std::move(message)};
}

}  // namespace

Result<ProtocolRequest> ProtocolRequest::parse(std::string_view bytes) {
  // Members as written; a later one of the same name wins, as in JavaScript's JSON.parse.
  std::optional<std::string_view> op, code, page, timeout;
  json::ObjectReader reader(bytes);
  json::Member member;
  while (reader.next(member)) {
    if (member.name == "op") op = member.value;
    if (member.name == "code") code = member.value;
    if (member.name == "page") page = member.value;
    if (member.name == "timeout_ms") timeout = member.value;
  }
  if (!reader.status().ok()) return malformed("Body is not a single JSON object");

  const std::optional<std::string> opText = op ? json::stringValue(*op) : std::nullopt;
  if (!opText) return malformed("Request is missing 'op'");
  if (*opText == "list_pages") return listPages();
  if (*opText != "eval") {
    return ProtocolError{ProtocolErrorCode::unsupportedOp, "Unrecognized op '" + *opText + "'"};
  }

  std::optional<std::string> codeText = code ? json::stringValue(*code) : std::nullopt;
  if (!codeText) return malformed("eval needs 'code'");

  std::optional<std::string> pageText = page ? json::stringValue(*page) : std::nullopt;
  if (pageText && pageText->empty()) pageText.reset();

  std::optional<int64_t> timeoutMs;
  if (timeout && *timeout != "null") {
    // Read from the number's digits, so that no text can make it NaN or overflow a conversion.
    timeoutMs = json::integerPart(*timeout);
    if (!timeoutMs || *timeoutMs < 1) return malformed("'timeout_ms' must be a positive number");
  }
  return eval(std::move(*codeText), std::move(pageText), timeoutMs);
}

Result<std::string> ProtocolRequest::encoded() const {
  std::string out;
  const auto invalid = [] {
    return ProtocolError{ProtocolErrorCode::internalFailure, "request text is not valid UTF-8"};
  };
  if (isListPages()) return std::string(R"({"op":"list_pages"})");
  const Eval& e = asEval();
  out += R"({"op":"eval","code":)";
  if (!json::appendString(out, e.code)) return invalid();
  if (e.page) {
    out += R"(,"page":)";
    if (!json::appendString(out, *e.page)) return invalid();
  }
  if (e.timeoutMs) {
    out += R"(,"timeout_ms":)";
    out += std::to_string(*e.timeoutMs);
  }
  out += '}';
  return out;
}

std::string ProtocolResponse::encoded() const {
  std::string out;
  bool written = true;
  if (const Pages* list = ifPages()) {
    size_t estimate = 32;
    for (const PageInfo& page : *list) {
      estimate += 96 + page.id.size() + page.url.size() + page.title.size() + page.userAgent.size();
    }
    out.reserve(estimate);
    out += R"({"ok":true,"pages":[)";
    for (size_t i = 0; i < list->size() && written; ++i) {
      if (i > 0) out += ',';
      written = (*list)[i].appendJSON(out);
    }
    out += "]}";
  } else if (const Value* value = ifValue()) {
    return encodedValue(value->json);
  } else {
    const ProtocolError& error = *ifFailure();
    out += R"({"ok":false,"code":")";
    out += wireText(error.code);
    out += R"(","error":)";
    written = json::appendString(out, error.message);
    out += '}';
  }
  if (!written) return std::string(kEncodingFallback);
  return out;
}

std::string ProtocolResponse::encodedValue(std::string_view json, utf8::Known known) {
  std::string out;
  // Room for the head, the tail, the quotes, a line feed the server adds, and a few escapes.
  out.reserve(json.size() + 64);
  out += kValueHead;
  if (!json::appendString(out, json, known)) return std::string(kEncodingFallback);
  out += kValueTail;
  return out;
}

std::string ProtocolResponse::encodedStringValue(std::string_view string) {
  std::string out;
  out.reserve(string.size() + 64);
  out += kValueHead;
  json::appendStringText(out, string);
  out += kValueTail;
  return out;
}

Result<ProtocolResponse> ProtocolResponse::decode(std::string_view bytes) {
  const auto invalid = [](std::string_view why) {
    return ProtocolError{ProtocolErrorCode::internalFailure,
                         "The app's response is not valid: " + std::string(why)};
  };
  // Members as written; a later one of the same name wins. null counts as absent.
  std::optional<std::string_view> ok, pages, value, code, error;
  json::ObjectReader reader(bytes);
  json::Member member;
  while (reader.next(member)) {
    const std::string_view v = member.value == "null" ? std::string_view() : member.value;
    if (member.name == "ok") ok = v;
    if (member.name == "pages") pages = v;
    if (member.name == "value") value = v;
    if (member.name == "code") code = v;
    if (member.name == "error") error = v;
  }
  if (!reader.status().ok()) return invalid(reader.status().error().message);
  const auto present = [](const std::optional<std::string_view>& m) { return m && !m->empty(); };

  if (!present(ok)) return invalid("member 'ok' is missing");
  if (*ok != "true" && *ok != "false") return invalid("member 'ok' is not a boolean");
  // Optional members: any other type than the expected one is invalid.
  const std::pair<const char*, const std::optional<std::string_view>*> strings[] = {
      {"value", &value}, {"code", &code}, {"error", &error}};
  if (present(pages) && pages->front() != '[') return invalid("member 'pages' has the wrong type");
  for (const auto& [name, m] : strings) {
    if (present(*m) && (*m)->front() != '"') {
      return invalid(std::string("member '") + name + "' has the wrong type");
    }
  }

  Pages list;
  if (present(pages)) {
    json::ArrayReader elements(*pages);
    for (size_t i = 0; elements.next(member); ++i) {
      std::optional<PageInfo> info = PageInfo::fromJSON(member.value);
      if (!info) return invalid("element " + std::to_string(i) + " of 'pages' is not a complete page");
      list.push_back(std::move(*info));
    }
  }

  if (*ok == "false") {
    ProtocolErrorCode errorCode = ProtocolErrorCode::internalFailure;
    if (present(code)) errorCode = errorCodeFromWire(*json::stringValue(*code)).value_or(errorCode);
    std::string message = present(error) ? *json::stringValue(*error)
                                         : std::string("The app reported a failure without a message");
    return failure({errorCode, std::move(message)});
  }
  if (present(pages)) return ProtocolResponse::pages(std::move(list));
  if (present(value)) return ProtocolResponse::value(*json::stringValue(*value));
  return ProtocolError{ProtocolErrorCode::internalFailure,
                       "The app's response has neither pages nor a value"};
}

}  // namespace nimbrel
