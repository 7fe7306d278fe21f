// The application's socket input: the line reader in chunks, then the request reader. A request
// that reads must write back to the same request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/socket_server.h"
#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::RequestLineReader reader;
  const char* bytes = reinterpret_cast<const char*>(data);
  const size_t step = size > 0 ? 1 + data[0] % 97 : 1;
  bool line = false;
  for (size_t at = 0; at < size && !line;) {
    const size_t n = std::min(step, size - at);
    switch (reader.append(bytes + at, n)) {
      case nimbrel::RequestLineReader::State::line: line = true; break;
      case nimbrel::RequestLineReader::State::tooLong: return 0;
      case nimbrel::RequestLineReader::State::more: break;
    }
    at += n;
  }
  if (reader.gathered.find('\n') != std::string::npos) std::abort();
  auto request = nimbrel::ProtocolRequest::parse(reader.gathered);
  if (!request.ok()) return 0;
  auto encoded = request.value().encoded();
  if (!encoded.ok()) std::abort();  // text that was read as JSON is valid UTF-8
  auto again = nimbrel::ProtocolRequest::parse(encoded.value());
  if (!again.ok() || !(again.value() == request.value())) std::abort();
  return 0;
}
