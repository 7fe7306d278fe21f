// What a page says about itself when it opens its channel (GET /events or GET /ws): the query
// items id, url, title, ua, hidden and key, read once for both transports.
// Plain values and a pure function; any thread may use them.
#ifndef NIMBREL_BROWSER_PAGE_REGISTRATION_H_
#define NIMBREL_BROWSER_PAGE_REGISTRATION_H_

#include <string>

#include "browser/http_request.h"

namespace nimbrel {

struct PageRegistration {
  std::string id;
  std::string url;
  std::string title;
  std::string userAgent;  // "ua"
  bool hidden = false;    // "hidden" is exactly "true"
  std::string key;        // the page key the page was given

  bool operator==(const PageRegistration&) const = default;
};

// The registration in the query of `request`; a missing item reads as empty (or not hidden).
PageRegistration readRegistration(const HTTPRequest& request);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_PAGE_REGISTRATION_H_
