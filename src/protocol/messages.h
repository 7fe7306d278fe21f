// The request and response that travel over the application's socket, one line each.
//
// Requests are written by the helper and read by the application; responses the other way.
// Writers emit members in a fixed order with no whitespace and never write null; readers take
// members in any order and ignore those they do not know. Pure values and functions.
#ifndef NIMBREL_PROTOCOL_MESSAGES_H_
#define NIMBREL_PROTOCOL_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/page_info.h"
#include "protocol/protocol_error.h"
#include "protocol/utf8.h"

namespace nimbrel {

// A step a navigation takes instead of going to an address.
enum class NavigateAction { back, forward, reload };

// "back", "forward" or "reload".
std::string_view wireText(NavigateAction action);
std::optional<NavigateAction> navigateActionFromWire(std::string_view text);

// Where a navigation goes: an address (never empty), or a step in the tab's history or a reload.
using NavigateTo = std::variant<std::string, NavigateAction>;

class ProtocolRequest {
 public:
  struct ListPages {
    bool operator==(const ListPages&) const = default;
  };
  struct Eval {
    std::string code;
    std::optional<std::string> page;
    std::optional<int64_t> timeoutMs;
    bool operator==(const Eval&) const = default;
  };
  struct Navigate {
    NavigateTo to;
    std::optional<std::string> page;
    std::optional<int64_t> timeoutMs;
    bool operator==(const Navigate&) const = default;
  };
  struct Screenshot {
    std::optional<std::string> page;
    std::optional<int64_t> timeoutMs;
    bool operator==(const Screenshot&) const = default;
  };

  static ProtocolRequest listPages() { return ProtocolRequest(ListPages{}); }
  static ProtocolRequest eval(std::string code, std::optional<std::string> page = std::nullopt,
                              std::optional<int64_t> timeoutMs = std::nullopt) {
    return ProtocolRequest(Eval{std::move(code), std::move(page), timeoutMs});
  }
  static ProtocolRequest navigate(NavigateTo to, std::optional<std::string> page = std::nullopt,
                                  std::optional<int64_t> timeoutMs = std::nullopt) {
    return ProtocolRequest(Navigate{std::move(to), std::move(page), timeoutMs});
  }
  static ProtocolRequest screenshot(std::optional<std::string> page = std::nullopt,
                                    std::optional<int64_t> timeoutMs = std::nullopt) {
    return ProtocolRequest(Screenshot{std::move(page), timeoutMs});
  }

  // Reads one request line (without its line feed). The first failing check decides the error.
  static Result<ProtocolRequest> parse(std::string_view bytes);

  // The compact JSON text, without line feed. Fails only when a text is not valid UTF-8.
  Result<std::string> encoded() const;

  bool isListPages() const { return std::holds_alternative<ListPages>(v_); }
  // Only for an eval request.
  const Eval& asEval() const { return std::get<Eval>(v_); }
  Eval* ifEval() { return std::get_if<Eval>(&v_); }
  Navigate* ifNavigate() { return std::get_if<Navigate>(&v_); }
  Screenshot* ifScreenshot() { return std::get_if<Screenshot>(&v_); }

  bool operator==(const ProtocolRequest&) const = default;

 private:
  using Variant = std::variant<ListPages, Eval, Navigate, Screenshot>;
  explicit ProtocolRequest(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

class ProtocolResponse {
 public:
  struct Value {
    std::string json;  // the JSON text of the page's result, as the page sent it
    bool operator==(const Value&) const = default;
  };
  using Pages = std::vector<PageInfo>;

  // The 78 bytes sent when a response cannot be encoded.
  static constexpr std::string_view kEncodingFallback =
      R"({"ok":false,"code":"internal","error":"The app could not encode its response"})";

  // A value's response is these bytes, the value's JSON text written as a JSON string, and
  // kValueTail: what the helper looks for to pass the value on without reading it again.
  static constexpr std::string_view kValueHead = R"({"ok":true,"value":)";
  static constexpr std::string_view kValueTail = "}";

  static ProtocolResponse pages(Pages pages) { return ProtocolResponse(std::move(pages)); }
  static ProtocolResponse value(std::string json) { return ProtocolResponse(Value{std::move(json)}); }
  static ProtocolResponse failure(ProtocolError error) { return ProtocolResponse(std::move(error)); }

  // The compact JSON text, without line feed; kEncodingFallback when it cannot be written.
  std::string encoded() const;

  // What value(json).encoded() gives, written straight from `json`, which need not be kept:
  // one copy of a large value from where it was read into the response. Text `known` to be
  // valid UTF-8 is not checked again.
  static std::string encodedValue(std::string_view json,
                                  utf8::Known known = utf8::Known::unchecked);

  // What value(json).encoded() gives for the JSON text of `string` (valid UTF-8), written in one
  // pass from the string itself.
  static std::string encodedStringValue(std::string_view string);

  // Reads one response line. A response that reports a failure is a successful decode.
  static Result<ProtocolResponse> decode(std::string_view bytes);

  const Pages* ifPages() const { return std::get_if<Pages>(&v_); }
  const Value* ifValue() const { return std::get_if<Value>(&v_); }
  const ProtocolError* ifFailure() const { return std::get_if<ProtocolError>(&v_); }

  bool operator==(const ProtocolResponse&) const = default;

 private:
  explicit ProtocolResponse(std::variant<Pages, Value, ProtocolError> v) : v_(std::move(v)) {}
  std::variant<Pages, Value, ProtocolError> v_;
};

}  // namespace nimbrel

#endif  // NIMBREL_PROTOCOL_MESSAGES_H_
