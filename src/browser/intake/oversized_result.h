// A page's result that cannot be read whole: larger than a message or post may be, or arriving
// while the listener holds all the bytes it may. The command it answers ends at once with one of
// these page errors instead of waiting out its timeout (see ResultIntake::refuse).
#ifndef NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_
#define NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "browser/base/limits.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

// The error of a command whose result came while the listener was full.
inline constexpr std::string_view kResultRefusedBusy =
    "the result could not be taken: Nimbrel is holding as much unfinished data from pages as it "
    "may; try again";

// A result refused before it is read whole, as the error that ends its command: too large for
// a message or post (its cause EMSGSIZE), or come while the listener was full (ENOBUFS). The
// cause tells them apart.
inline ProtocolError resultTooLarge() {
  return {ProtocolErrorCode::pageError, std::string(kResultTooLarge),
          std::make_error_code(std::errc::message_size)};
}
inline ProtocolError resultRefusedBusy() {
  return {ProtocolErrorCode::pageError, std::string(kResultRefusedBusy),
          std::make_error_code(std::errc::no_buffer_space)};
}
inline bool refusedForRoom(const ProtocolError& error) {
  return error.cause == std::errc::no_buffer_space;
}

// How much of a result's start is kept to find its command id.
inline constexpr size_t kResultPrefixBytes = 1024;

// The command id of the result whose text starts with `prefix`: its top-level "cmdId", read
// without parsing the rest (see protocol/json_salvage.h); nothing unless it is a string of at
// most 256 bytes as written.
std::optional<std::string> leadingCommandID(std::string_view prefix);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_
