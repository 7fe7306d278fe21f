/*
 * Assembles the head in one string, leaving body and length header to the caller.
 */
#include "browser/base/response_head.h"

namespace nimbrel {

std::string responseHead(std::string_view status, const std::vector<std::string>& headers,
                         const std::optional<std::string>& credentialedOrigin) {
  std::string out = "HTTP/1.1 ";
  out += status;
  if (credentialedOrigin) {
    // Browsers reject "*" for credentialed requests, so the origin is named; Vary keeps caches
    // from reusing the answer for another origin.
    out += "\r\nAccess-Control-Allow-Origin: " + *credentialedOrigin +
           "\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin";
  } else {
    out += "\r\nAccess-Control-Allow-Origin: *";
  }
  out +=
      "\r\nAccess-Control-Allow-Headers: *"
      "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
  for (const std::string& line : headers) {
    out += line;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace nimbrel
