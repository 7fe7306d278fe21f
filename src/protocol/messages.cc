#include "protocol/messages.h"

#include <boost/json.hpp>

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
  if (reader.failure()) return malformed("Body is not a single JSON object");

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
    out.reserve(value->json.size() + 32);
    out += R"({"ok":true,"value":)";
    written = json::appendString(out, value->json);
    out += '}';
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

Result<ProtocolResponse> ProtocolResponse::decode(std::string_view bytes) {
  const auto invalid = [](std::string_view why) {
    return ProtocolError{ProtocolErrorCode::internalFailure,
                         "The app's response is not valid: " + std::string(why)};
  };
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(bytes, ec);
  if (ec) return invalid(ec.message());
  const auto* object = root.if_object();
  if (object == nullptr) return invalid("it is not a JSON object");

  const auto* ok = object->if_contains("ok");
  if (ok == nullptr || ok->is_null()) return invalid("member 'ok' is missing");
  if (!ok->is_bool()) return invalid("member 'ok' is not a boolean");

  // Optional members: null counts as absent, any other type than the expected one is invalid.
  const auto optionalMember = [&](const char* key,
                                  boost::json::kind kind) -> Result<const boost::json::value*> {
    const auto* member = object->if_contains(key);
    if (member == nullptr || member->is_null()) return static_cast<const boost::json::value*>(nullptr);
    if (member->kind() != kind) {
      return invalid(std::string("member '") + key + "' has the wrong type");
    }
    return member;
  };
  auto pages = optionalMember("pages", boost::json::kind::array);
  if (!pages.ok()) return pages.error();
  auto value = optionalMember("value", boost::json::kind::string);
  if (!value.ok()) return value.error();
  auto code = optionalMember("code", boost::json::kind::string);
  if (!code.ok()) return code.error();
  auto error = optionalMember("error", boost::json::kind::string);
  if (!error.ok()) return error.error();

  Pages list;
  if (pages.value() != nullptr) {
    const auto& array = pages.value()->get_array();
    list.reserve(array.size());
    for (size_t i = 0; i < array.size(); ++i) {
      std::optional<PageInfo> info = PageInfo::fromJSON(array[i]);
      if (!info) return invalid("element " + std::to_string(i) + " of 'pages' is not a complete page");
      list.push_back(std::move(*info));
    }
  }

  if (!ok->get_bool()) {
    ProtocolErrorCode errorCode = ProtocolErrorCode::internalFailure;
    if (code.value() != nullptr) {
      errorCode = errorCodeFromWire(code.value()->get_string()).value_or(errorCode);
    }
    std::string message = error.value() != nullptr
                               ? std::string(error.value()->get_string())
                               : std::string("The app reported a failure without a message");
    return failure({errorCode, std::move(message)});
  }
  if (pages.value() != nullptr) return ProtocolResponse::pages(std::move(list));
  if (value.value() != nullptr) return ProtocolResponse::value(std::string(value.value()->get_string()));
  return ProtocolError{ProtocolErrorCode::internalFailure,
                       "The app's response has neither pages nor a value"};
}

}  // namespace nimbrel
