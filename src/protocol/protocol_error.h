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

struct ProtocolError {
  ProtocolErrorCode code;
  std::string message;

  bool operator==(const ProtocolError&) const = default;
};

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

}  // namespace nimbrel

#endif  // NIMBREL_PROTOCOL_PROTOCOL_ERROR_H_
