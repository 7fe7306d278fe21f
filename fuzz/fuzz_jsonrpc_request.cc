// The helper's reading of JSON-RPC messages from its MCP client, the id recovery used for
// "Parse error" answers, and the check of a string literal's inside that passes a page's value on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcpkit/json_rpc.h"
#include "mcpkit/json_scan.h"
#include "protocol/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::JSONRPCRequest::parse(text);
  (void)nimbrel::JSONRPCRequest::recoverId(text);
  // The checker and the decoder take the same texts, and what they take decodes to UTF-8.
  const auto ends = nimbrel::JSONScan::checkStringBody(text);
  const auto decoded = nimbrel::JSONScan::unescape(text);
  if (ends.has_value() != decoded.has_value()) std::abort();
  if (decoded && !nimbrel::json::isValidUTF8(*decoded)) std::abort();
  return 0;
}
