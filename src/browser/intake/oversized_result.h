// What becomes of a page's result that cannot be read whole: larger than a message or post may
// be, or arriving while the listener holds all the bytes it may. The command it answers ends at
// once with a page error instead of waiting out its timeout. Shared by result posts and WebSocket
// messages.
#ifndef NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_
#define NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "browser/base/limits.h"
#include "core/page_hub.h"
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

// The command id that the JSON text starting with `prefix` gives in its first "cmdId" member,
// read without parsing the rest: nothing unless it is a plain string (no escapes) of at most
// 256 bytes.
std::optional<std::string> leadingCommandID(std::string_view prefix);

// Ends the command named at the start of `prefix` with `error`, when the id can be read and
// `mayAnswer` (the admission check a whole result would pass) accepts it.
void endUnreadableResult(PageHub& hub, std::string_view prefix, std::string_view error,
                         const std::function<bool(const std::string& commandID)>& mayAnswer);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_
