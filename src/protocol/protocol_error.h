// Failure values shared by the application and the helper.
//
// A ProtocolError is what every failure that can reach the assistant travels as: a fixed code and
// one sentence for the person who reads the answer. Plain values; any thread may use them.
#ifndef NIMBREL_PROTOCOL_PROTOCOL_ERROR_H_
#define NIMBREL_PROTOCOL_PROTOCOL_ERROR_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace nimbrel {

// Declaration order is the order of allCases.
enum class ProtocolErrorCode {
  malformedRequest,
  unsupportedOp,
  noPage,
  severalPages,
  pageUnreachable,
  timedOut,
  pageError,
  internalFailure,
  appNotRunning,
};

inline constexpr std::array<ProtocolErrorCode, 9> kAllErrorCodes = {
    ProtocolErrorCode::malformedRequest, ProtocolErrorCode::unsupportedOp,
    ProtocolErrorCode::noPage,           ProtocolErrorCode::severalPages,
    ProtocolErrorCode::pageUnreachable,  ProtocolErrorCode::timedOut,
    ProtocolErrorCode::pageError,        ProtocolErrorCode::internalFailure,
    ProtocolErrorCode::appNotRunning,
};

// The code's text on the wire, such as "no_page".
std::string_view wireText(ProtocolErrorCode code);

// The code whose wire text is exactly `text` (letter case counts), or nothing.
std::optional<ProtocolErrorCode> errorCodeFromWire(std::string_view text);

// The case's name as written in code, such as "internalFailure".
std::string_view caseName(ProtocolErrorCode code);

struct ProtocolError {
  ProtocolErrorCode code;
  std::string message;
  // The system's code for the failed call behind it, where there was one (EADDRINUSE for a port
  // that another program holds): what a caller tests, never the message's text.
  std::error_code cause{};

  // The whole value as text for logs and menus, showing the type, the code and the message:
  // ProtocolError(code: internalFailure, message: "cannot listen on ...").
  std::string rendered() const;

  bool operator==(const ProtocolError&) const = default;
};

// The failure of an operation inside Nimbrel itself (a call to the system, the desktop or the
// session bus), saying `message`.
inline ProtocolError internalFailure(std::string message) {
  return ProtocolError{ProtocolErrorCode::internalFailure, std::move(message)};
}

// A value or the ProtocolError that took its place.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(ProtocolError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ProtocolError& error() const { return std::get<1>(v_); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, ProtocolError> v_;
};

// An operation that gives nothing back but may fail: success, or the ProtocolError that stopped
// it. `return {};` succeeds.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(ProtocolError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  const ProtocolError& error() const { return *error_; }

  bool operator==(const Result&) const = default;

 private:
  std::optional<ProtocolError> error_;
};
using Status = Result<void>;

// Ends the process at once, saying `what` on standard error: for the few failures that no
// caller could act on (the system's random source or HMAC failing), so that none is thrown
// across a component's face.
[[noreturn]] void failFast(std::string_view what);

}  // namespace nimbrel

#endif  // NIMBREL_PROTOCOL_PROTOCOL_ERROR_H_
