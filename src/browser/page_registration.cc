#include "browser/page_registration.h"

namespace nimbrel {

PageRegistration readRegistration(const HTTPRequest& request) {
  PageRegistration page;
  page.id = queryItem(request, "id");
  page.url = queryItem(request, "url");
  page.title = queryItem(request, "title");
  page.userAgent = queryItem(request, "ua");
  page.hidden = queryItem(request, "hidden") == "true";
  page.key = queryItem(request, "key");
  return page;
}

}  // namespace nimbrel
