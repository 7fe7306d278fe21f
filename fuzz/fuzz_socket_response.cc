// The helper's reading of the application's response. A response that decodes must encode into
// one line that decodes to the same response. And any valid UTF-8 taken as a page's string value
// must give the answer that its JSON text gives, written in one pass from the string.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/json_text.h"
#include "protocol/messages.h"
#include "protocol/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto response = nimbrel::ProtocolResponse::decode(bytes);
  if (response.ok()) {
    const std::string line = response.value().encoded();
    if (line.find('\n') != std::string::npos) std::abort();
    auto again = nimbrel::ProtocolResponse::decode(line);
    if (!again.ok() || !(again.value() == response.value())) std::abort();
  }
  std::string json;
  if (nimbrel::json::appendString(json, bytes)) {
    if (nimbrel::json::stringTextSize(bytes) != json.size()) std::abort();
    if (nimbrel::ProtocolResponse::encodedStringValue(bytes) !=
        nimbrel::ProtocolResponse::encodedValue(json)) {
      std::abort();
    }
  }
  return 0;
}
