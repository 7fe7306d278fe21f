/*
 * Turns error codes into text and back, renders a whole error for reading, and ends the process
 * when no error can be returned. The wire names and the code names are separate tables, and the
 * reverse lookup searches the wire one.
 */
#include "protocol/protocol_error.h"

#include <cstdio>
#include <cstdlib>

namespace nimbrel {

std::string_view wireText(ProtocolErrorCode code) {
  switch (code) {
    case ProtocolErrorCode::malformedRequest: return "malformed_request";
    case ProtocolErrorCode::unsupportedOp: return "unsupported_op";
    case ProtocolErrorCode::noPage: return "no_page";
    case ProtocolErrorCode::severalPages: return "several_pages";
    case ProtocolErrorCode::pageUnreachable: return "page_unreachable";
    case ProtocolErrorCode::timedOut: return "timed_out";
    case ProtocolErrorCode::pageError: return "page_error";
    case ProtocolErrorCode::internalFailure: return "internal";
    case ProtocolErrorCode::appNotRunning: return "app_not_running";
  }
  // Reached only by a value outside the enumerators, as each case returns.
  return "internal";
}

std::string_view caseName(ProtocolErrorCode code) {
  switch (code) {
    case ProtocolErrorCode::malformedRequest: return "malformedRequest";
    case ProtocolErrorCode::unsupportedOp: return "unsupportedOp";
    case ProtocolErrorCode::noPage: return "noPage";
    case ProtocolErrorCode::severalPages: return "severalPages";
    case ProtocolErrorCode::pageUnreachable: return "pageUnreachable";
    case ProtocolErrorCode::timedOut: return "timedOut";
    case ProtocolErrorCode::pageError: return "pageError";
    case ProtocolErrorCode::internalFailure: return "internalFailure";
    case ProtocolErrorCode::appNotRunning: return "appNotRunning";
  }
  return "internalFailure";
}

// `cause` is left out, and the message goes in unescaped.
std::string ProtocolError::rendered() const {
  return "ProtocolError(code: " + std::string(caseName(code)) + ", message: \"" + message + "\")";
}

// Searches through wireText(), so a new code must be in kAllErrorCodes as well as in that switch
// to be found; "internal" gives internalFailure, "No_page" gives nothing.
std::optional<ProtocolErrorCode> errorCodeFromWire(std::string_view text) {
  for (ProtocolErrorCode code : kAllErrorCodes) {
    if (wireText(code) == text) return code;
  }
  return std::nullopt;
}

void failFast(std::string_view what) {
  // The explicit length is needed because a string_view need not end in a zero byte.
  std::fprintf(stderr, "nimbrel: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace nimbrel
