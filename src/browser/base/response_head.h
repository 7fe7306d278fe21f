// The head of every HTTP response the port writes.
#ifndef NIMBREL_BROWSER_BASE_RESPONSE_HEAD_H_
#define NIMBREL_BROWSER_BASE_RESPONSE_HEAD_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// "HTTP/1.1 <status>", the three cross-origin lines, then `headers` (each "Name: value" without
// a line end), every line ended by CR LF, then an empty line. With a `credentialedOrigin`, the
// head lets that origin alone read the answer of a request made with credentials (as a stream
// opened withCredentials is).
std::string responseHead(std::string_view status, const std::vector<std::string>& headers,
                         const std::optional<std::string>& credentialedOrigin = std::nullopt);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_BASE_RESPONSE_HEAD_H_
