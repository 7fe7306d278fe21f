#include "browser/join/page_registration.h"

#include <string_view>

#include "protocol/page_info.h"
#include "protocol/utf8.h"

namespace nimbrel {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

void cut(std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return;
  text.resize(utf8::prefix(text, maxBytes - kEllipsis.size()).size());
  text += kEllipsis;
  text.shrink_to_fit();
}

}  // namespace

PageRegistration bounded(PageRegistration page) {
  cut(page.url, kMaxURLBytes);
  cut(page.title, kMaxTitleBytes);
  cut(page.userAgent, kMaxUserAgentBytes);
  return page;
}

PageRegistration readRegistration(const HTTPRequest& request) {
  PageRegistration page;
  page.id = queryItem(request, "id");
  page.url = queryItem(request, "url");
  page.title = queryItem(request, "title");
  page.userAgent = queryItem(request, "ua");
  page.hidden = queryItem(request, "hidden") == "true";
  page.key = queryItem(request, "key");
  page.via = queryItem(request, "via");
  return bounded(std::move(page));
}

std::optional<PageRegistration> vouched(PageRegistration page, const RequestSource& source) {
  std::optional<std::string> listed = listedAddress(source, page.url);
  if (!listed) return std::nullopt;
  page.url = std::move(*listed);
  page.origin = source.origin.value_or("");
  if (!source.origin) {
    page.via.clear();
  } else if (isExtensionOrigin(*source.origin)) {
    page.via = kJoinedByExtension;
  } else if (page.via != "bookmark") {
    page.via = "snippet";
  }
  return page;
}

std::string countedOrigin(const PageRegistration& page) {
  if (!isExtensionOrigin(page.origin)) return page.origin;
  const std::string_view url = page.url;
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (!url.starts_with(scheme)) continue;
    const std::string_view site = url.substr(0, url.find_first_of("/?#", scheme.size()));
    if (site.size() > scheme.size()) return std::string(site);
  }
  return page.origin;
}

}  // namespace nimbrel
