// What a page says about itself when it opens its channel (GET /events or GET /ws): the query
// items id, url, title, ua, hidden, key and via, read once for both transports; the bounds on what of
// it is kept; and the page as it is listed once its browser has vouched for its address.
// Plain values and pure functions; any thread may use them.
#ifndef NIMBREL_BROWSER_JOIN_PAGE_REGISTRATION_H_
#define NIMBREL_BROWSER_JOIN_PAGE_REGISTRATION_H_

#include <cstddef>
#include <optional>
#include <string>

#include "browser/http/http_request.h"
#include "browser/http/request_origin.h"

namespace nimbrel {

struct PageRegistration {
  std::string id;
  std::string url;
  std::string title;
  std::string userAgent;  // "ua"
  bool hidden = false;    // "hidden" is exactly "true"
  std::string key;        // the page key the page was given
  // The Origin its browser sent, empty for a program: the hub counts pages per origin (see
  // countedOrigin()). Set by vouched(), not read from the query.
  std::string origin;
  // How the page joined: what it says ("via": "bookmark" or "snippet"; nothing from a snippet made
  // before pages said it) until vouched() settles what is recorded, by the request's origin.
  std::string via;

  bool operator==(const PageRegistration&) const = default;
};

// What is kept of a page's own words: enough for a person to recognise the page in a list, not
// so much that a page can fill the app's memory or the list's answer.
inline constexpr size_t kMaxURLBytes = 2048;
inline constexpr size_t kMaxTitleBytes = 1024;
inline constexpr size_t kMaxUserAgentBytes = 512;

// `page` with url, title and user agent each cut to its bound, between two characters, with
// "…" (within the bound) in place of what was cut. Cutting twice changes nothing.
PageRegistration bounded(PageRegistration page);

// The registration in the query of `request`, bounded(); a missing item reads as empty (or not
// hidden).
PageRegistration readRegistration(const HTTPRequest& request);

// `page` as it is kept once a request from `source` registers it: its url the address its
// browser vouched for (listedAddress()), its origin recorded, and `via` settled: "extension" for
// a browser extension's origin (isExtensionOrigin()), whatever the page claims; otherwise, for a
// browser, "bookmark" when the page says so and "snippet" for anything else; empty for a program
// (no Origin), which joined through no browser. So no web page is ever listed as joined by the
// extension. Nothing when `source` vouches for no such address.
std::optional<PageRegistration> vouched(PageRegistration page, const RequestSource& source);

// The origin the hub counts `page` (as vouched() gives it) under, for its bound on the pages of
// one site: the Origin its browser sent; for a tab a browser extension joined, which sends the
// extension's origin whichever site it shows, the site of the address the tab had when it joined
// (its scheme, host and port). An address of no http or https site (about:, file:, the browser's
// own pages) counts under the extension's origin.
std::string countedOrigin(const PageRegistration& page);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_JOIN_PAGE_REGISTRATION_H_
