// The helper's reading of JSON-RPC messages from its MCP client, the id recovery used for
// "Parse error" answers, and the string checker that passes a page's value on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcpkit/json_rpc.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::JSONRPCRequest::parse(text);
  (void)nimbrel::JSONRPCRequest::recoverId(text);
  // The input as a string literal's inside: what the checker takes decodes to UTF-8, has ends,
  // and is one whole value for the reader; a fault or the closing quote lies inside the text.
  const std::string literal = "\"" + std::string(text) + "\"";
  const nimbrel::json::StringScan scan = nimbrel::json::scanString(literal, 0);
  if (scan.end > literal.size()) std::abort();
  if (scan.ok() && scan.end == literal.size()) {
    const auto decoded = nimbrel::json::stringValue(literal);
    if (!decoded || !nimbrel::utf8::isValid(*decoded)) std::abort();
    (void)nimbrel::json::stringEnds(literal);
    if (!nimbrel::json::check(literal).ok()) std::abort();
  }
  return 0;
}
