// The loopback server's request parser, fed whole and in pieces: both must agree, and neither may
// read outside the buffer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/http/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const auto parsed = nimbrel::HTTPRequest::parse(whole);

  // The same bytes arriving in pieces whose sizes come from the first byte.
  nimbrel::HTTPRequestReader reader;
  std::optional<nimbrel::HTTPRequest> incremental;
  const size_t step = size > 0 ? 1 + data[0] % 61 : 1;
  for (size_t end = 0; end < size && !incremental;) {
    end = std::min(size, end + step);
    incremental = reader.feed(whole.substr(0, end));
    if (incremental && end < size) {
      // A request complete before all bytes arrived must be what the whole-buffer parse finds.
      if (!(*incremental == *nimbrel::HTTPRequest::parse(whole.substr(0, end)))) std::abort();
      return 0;
    }
  }
  if (parsed.has_value() != incremental.has_value()) std::abort();
  if (parsed && !(*parsed == *incremental)) std::abort();
  return 0;
}
