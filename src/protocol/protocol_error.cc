#include "protocol/protocol_error.h"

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
  return "internal";
}

std::optional<ProtocolErrorCode> errorCodeFromWire(std::string_view text) {
  for (ProtocolErrorCode code : kAllErrorCodes) {
    if (wireText(code) == text) return code;
  }
  return std::nullopt;
}

}  // namespace nimbrel
