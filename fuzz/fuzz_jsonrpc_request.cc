// The helper's reading of JSON-RPC messages from its MCP client, and the id recovery used for
// "Parse error" answers.
#include <cstdint>
#include <string_view>

#include "mcpkit/json_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::JSONRPCRequest::parse(text);
  (void)nimbrel::JSONRPCRequest::recoverId(text);
  return 0;
}
