#include "protocol/messages.h"

#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace nimbrel {

namespace {

ProtocolError malformed(std::string message) {
  return {ProtocolErrorCode::malformedRequest, std::move(message)};
}

}  // namespace

std::string_view wireText(NavigateAction action) {
  switch (action) {
    case NavigateAction::back: return "back";
    case NavigateAction::forward: return "forward";
    case NavigateAction::reload: return "reload";
  }
  return "reload";
}

std::optional<NavigateAction> navigateActionFromWire(std::string_view text) {
  for (NavigateAction action :
       {NavigateAction::back, NavigateAction::forward, NavigateAction::reload}) {
    if (text == wireText(action)) return action;
  }
  return std::nullopt;
}

Result<ProtocolRequest> ProtocolRequest::parse(std::string_view bytes) {
  // Members as written; a later one of the same name wins, as in JavaScript's JSON.parse.
  std::optional<std::string_view> op, code, page, timeout, url, action;
  json::ObjectReader reader(bytes);
  json::Member member;
  while (reader.next(member)) {
    if (member.name == "op") op = member.value;
    if (member.name == "code") code = member.value;
    if (member.name == "page") page = member.value;
    if (member.name == "timeout_ms") timeout = member.value;
    if (member.name == "url") url = member.value;
    if (member.name == "action") action = member.value;
  }
  if (!reader.status().ok()) return malformed("Body is not a single JSON object");

  const std::optional<std::string> opText = op ? json::stringValue(*op) : std::nullopt;
  if (!opText) return malformed("Request is missing 'op'");
  if (*opText == "list_pages") return listPages();
  if (*opText != "eval" && *opText != "navigate" && *opText != "screenshot") {
    return ProtocolError{ProtocolErrorCode::unsupportedOp, "Unrecognized op '" + *opText + "'"};
  }

  // What the op itself needs is checked before the members every op for a page shares.
  std::optional<std::string> codeText;
  std::optional<NavigateTo> to;
  if (*opText == "eval") {
    codeText = code ? json::stringValue(*code) : std::nullopt;
    if (!codeText) return malformed("eval needs 'code'");
  } else if (*opText == "navigate") {
    // null stands for a member left out, as it does for 'page' and 'timeout_ms'.
    if (url == "null") url.reset();
    if (action == "null") action.reset();
    if (url && action) return malformed("navigate takes either 'url' or 'action', not both");
    if (!url && !action) return malformed("navigate needs either 'url' or 'action'");
    if (url) {
      std::optional<std::string> address = json::stringValue(*url);
      if (!address || address->empty()) return malformed("'url' must be a non-empty string");
      to = std::move(*address);
    } else {
      const std::optional<std::string> step = json::stringValue(*action);
      const std::optional<NavigateAction> known =
          step ? navigateActionFromWire(*step) : std::nullopt;
      if (!known) return malformed("'action' must be back, forward or reload");
      to = *known;
    }
  }

  std::optional<std::string> pageText = page ? json::stringValue(*page) : std::nullopt;
  if (pageText && pageText->empty()) pageText.reset();

  std::optional<int64_t> timeoutMs;
  if (timeout && *timeout != "null") {
    // Read from the number's digits, so that no text can make it NaN or overflow a conversion.
    timeoutMs = json::integerPart(*timeout);
    if (!timeoutMs || *timeoutMs < 1) return malformed("'timeout_ms' must be a positive number");
  }
  if (codeText) return eval(std::move(*codeText), std::move(pageText), timeoutMs);
  if (to) return navigate(std::move(*to), std::move(pageText), timeoutMs);
  return screenshot(std::move(pageText), timeoutMs);
}

Result<std::string> ProtocolRequest::encoded() const {
  std::string out;
  const auto invalid = [] {
    return ProtocolError{ProtocolErrorCode::internalFailure, "request text is not valid UTF-8"};
  };
  const std::optional<std::string>* page = nullptr;
  std::optional<int64_t> timeoutMs;
  if (isListPages()) return std::string(R"({"op":"list_pages"})");
  if (const Eval* e = std::get_if<Eval>(&v_)) {
    out += R"({"op":"eval","code":)";
    if (!json::appendString(out, e->code)) return invalid();
    page = &e->page;
    timeoutMs = e->timeoutMs;
  } else if (const Navigate* n = std::get_if<Navigate>(&v_)) {
    out += R"({"op":"navigate",)";
    if (const std::string* address = std::get_if<std::string>(&n->to)) {
      out += R"("url":)";
      if (!json::appendString(out, *address)) return invalid();
    } else {
      out += R"("action":")";
      out += wireText(std::get<NavigateAction>(n->to));
      out += '"';
    }
    page = &n->page;
    timeoutMs = n->timeoutMs;
  } else {
    const Screenshot& shot = std::get<Screenshot>(v_);
    out += R"({"op":"screenshot")";
    page = &shot.page;
    timeoutMs = shot.timeoutMs;
  }
  if (*page) {
    out += R"(,"page":)";
    if (!json::appendString(out, **page)) return invalid();
  }
  if (timeoutMs) {
    out += R"(,"timeout_ms":)";
    out += std::to_string(*timeoutMs);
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
      // Besides the four counted texts, a page takes 95 bytes when its connected time has 20
      // characters: 64 of keys and punctuation, 10 quotes, the time and a comma. Escapes can take
      // more; the string then grows.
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
  // A failed append leaves a partial object in out, so the whole text is dropped for the fallback.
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
  // Escapes twice in one step: the string a has the JSON text "a", so the line becomes
  // {"ok":true,"value":"\"a\""}. There is no failure path here, so the caller must pass valid
  // UTF-8.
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
