// Checks on where a loopback request comes from, against pages that are not the user's.
// Pure functions; any thread may use them.
#ifndef NIMBREL_CORE_REQUEST_ORIGIN_H_
#define NIMBREL_CORE_REQUEST_ORIGIN_H_

#include <string>
#include <string_view>

namespace nimbrel {

// True when a Host header value names this machine: 127.0.0.1, localhost or [::1], with any
// port or none. A page that reached us under another name (DNS rebinding) fails.
bool isLoopbackHost(std::string_view host);

// The origin of `url` as a browser serialises it: lower-case scheme and host, the port only
// when it is not the scheme's default. "null" for file: pages, whose requests carry that origin;
// the empty text for anything else (no address, other schemes), which no origin matches: other
// pages with an opaque origin (sandboxed frames, data: documents) also send "null".
std::string originOfURL(std::string_view url);

// True when the Origin header `origin` is the origin of the page at `url`.
bool originMatchesURL(std::string_view origin, std::string_view url);

}  // namespace nimbrel

#endif  // NIMBREL_CORE_REQUEST_ORIGIN_H_
