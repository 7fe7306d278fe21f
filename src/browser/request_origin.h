// Checks on where a loopback request comes from, against pages that are not the user's.
// Pure functions; any thread may use them.
#ifndef NIMBREL_BROWSER_REQUEST_ORIGIN_H_
#define NIMBREL_BROWSER_REQUEST_ORIGIN_H_

#include <string_view>

namespace nimbrel {

// True when a Host header value names this machine: 127.0.0.1, localhost or [::1], with any
// port or none. A page that reached us under another name (DNS rebinding) fails.
bool isLoopbackHost(std::string_view host);

// True when the page at `url` may be the one that sent the Origin header `origin`. The address
// must be written as a browser writes location.href: the origin itself, then the '/' that starts
// the path. So nothing that a browser would read as another host (user info, '@', '\', a default
// or odd port) passes. "null", the origin of file: pages, matches only file: addresses (other
// pages with an opaque origin, such as sandboxed frames, send it too).
bool originMatchesURL(std::string_view origin, std::string_view url);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_REQUEST_ORIGIN_H_
