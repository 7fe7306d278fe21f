// The helper's reading of the application's response. A response that decodes must encode into
// one line that decodes to the same response.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto response = nimbrel::ProtocolResponse::decode(bytes);
  if (!response.ok()) return 0;
  const std::string line = response.value().encoded();
  if (line.find('\n') != std::string::npos) std::abort();
  auto again = nimbrel::ProtocolResponse::decode(line);
  if (!again.ok() || !(again.value() == response.value())) std::abort();
  return 0;
}
