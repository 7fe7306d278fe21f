// Checks on where a loopback request comes from, against pages that are not the user's, and the
// address under which a page is listed once its browser has vouched for it.
//
// What the browsers send, for the rules below: every request a page's script makes (fetch,
// EventSource, WebSocket) carries Origin. Navigations (<iframe>, <object>, links) and classic
// scripts carry none, but do carry Sec-Fetch-* headers, which scripts cannot set (Firefox sends
// them on WebSockets too, Chromium does not). A file: page and a sandboxed frame or CSP-sandboxed
// page of any web site both send "Origin: null" with the same Sec-Fetch-Site, -Mode and -Dest
// (cross-site, cors or websocket, empty) in Chromium and Firefox ESR, and no Referer once the
// site asks for none; so nothing tells one from the other.
// Pure functions; any thread may use them.
#ifndef NIMBREL_BROWSER_HTTP_REQUEST_ORIGIN_H_
#define NIMBREL_BROWSER_HTTP_REQUEST_ORIGIN_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "browser/http/http_request.h"

namespace nimbrel {

// What a request says about the page that sent it.
struct RequestSource {
  std::optional<std::string> origin;  // the Origin header, as sent
  bool fetchMetadata = false;         // some Sec-Fetch-* header came: a browser made the request

  bool operator==(const RequestSource&) const = default;
};

RequestSource requestSource(const HTTPRequest& request);

// An origin longer than this is no browser's (a host name has at most 253 bytes).
inline constexpr size_t kMaxOriginBytes = 1024;
// How the address of a page with the opaque origin ("null") is listed.
inline constexpr std::string_view kOpaqueOriginPrefix = "opaque origin, claims ";

// True when a browser made the request without naming the origin it comes from (a navigation of
// an <iframe>, an <object> or a link): such a request registers no page and speaks for none.
// Programs (no Sec-Fetch-* header) are not browsers; they hold the page key instead.
bool isBrowserWithoutOrigin(const RequestSource& source);

// True when `origin` is a browser extension's own: "chrome-extension://" (Chromium) or
// "moz-extension://" (Firefox), in lower case as browsers write it, then a host of letters, digits
// and '-', and nothing more. No web page can send such an Origin, and an extension that reaches
// the registration holds the page key in its own storage: it is trusted as a program holding the
// key is, under its own origin (so all its tabs count as that origin's pages).
bool isExtensionOrigin(std::string_view origin);

// True when a Host header value names this machine: 127.0.0.1, localhost or [::1], with any
// port or none. A page that reached us under another name (DNS rebinding) fails.
bool isLoopbackHost(std::string_view host);

// True when the page at `url` may be the one that sent the Origin header `origin`. The address
// must be written as a browser writes location.href: the origin itself, then the '/' that starts
// the path. So nothing that a browser would read as another host (user info, '@', '\', a default
// or odd port) passes. "null", the origin of file: pages, matches only file: addresses (other
// pages with an opaque origin, such as sandboxed frames, send it too).
bool originMatchesURL(std::string_view origin, std::string_view url);

// The address under which a page that says it is at `url` is listed when a request from
// `source` registers it, or nothing when that request cannot come from such a page:
// - a program (no Origin, no Sec-Fetch-*): `url` as it is;
// - a browser without Origin: nothing;
// - a browser extension's origin (isExtensionOrigin()): `url` as it is, for the tab it joined;
// - an origin: `url` when it is an address of that origin (originMatchesURL) or a blob: address
//   made by it ("blob:https://a.example/<uuid>"); "about:blank (https://a.example)" or
//   "about:srcdoc (...)" for those pages, which run with the origin of the page that made them;
// - "null": a file: address as "opaque origin, claims file:///...", since a sandboxed frame of
//   any site sends the same; any other address: nothing.
// An empty origin, or one over kMaxOriginBytes, is nothing.
std::optional<std::string> listedAddress(const RequestSource& source, std::string_view url);

// True when a request from `source` may speak (answer, report visibility, claim its id) for the
// page listed at `listed`: `listed` is an address that listedAddress() gives for `source`'s
// origin. Programs and browser extensions may speak for any page; a browser without Origin for
// none.
bool speaksForListed(const RequestSource& source, std::string_view listed);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_HTTP_REQUEST_ORIGIN_H_
