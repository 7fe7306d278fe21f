/*
 * Decides by string comparison alone whether a request's Origin fits the address a page claims.
 * requestSource() reduces a request to the two facts the rules need, listedAddress() turns a
 * claimed address into the text to list, and speaksForListed() later tests a source against that
 * text. No record of the registrar is kept, so the listed text itself has to carry the origin, and
 * the last two functions must change together.
 */
#include "browser/http/request_origin.h"

#include <algorithm>
#include <string>

namespace nimbrel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// True for an empty string too, so isLoopbackHost() accepts "localhost:" with nothing after the
// colon.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kBlobScheme = "blob:";
constexpr std::string_view kExtensionSchemes[] = {"chrome-extension://", "moz-extension://"};
// Pages that take the origin of the page that made them, and say nothing more in their address.
constexpr std::string_view kInheritingPages[] = {"about:blank", "about:srcdoc"};

// "about:blank" (or "about:srcdoc") when `url` is that page, whatever follows '?' or '#'.
std::optional<std::string_view> inheritingPage(std::string_view url) {
  for (std::string_view page : kInheritingPages) {
    // The size comparison comes before the indexing, which needs a character past the page name;
    // "about:blankety" fails because 'e' follows.
    if (url.starts_with(page) &&
        (url.size() == page.size() || url[page.size()] == '?' || url[page.size()] == '#')) {
      return page;
    }
  }
  return std::nullopt;
}

std::string listedInheriting(std::string_view page, std::string_view origin) {
  std::string listed(page);
  listed += " (";
  listed += origin;
  listed += ')';
  return listed;
}

}  // namespace

RequestSource requestSource(const HTTPRequest& request) {
  return RequestSource{request.origin, request.fetchMetadata};
}

bool isBrowserWithoutOrigin(const RequestSource& source) {
  return source.fetchMetadata && !source.origin;
}

bool isExtensionOrigin(std::string_view origin) {
  for (std::string_view scheme : kExtensionSchemes) {
    if (!origin.starts_with(scheme)) continue;
    const std::string_view host = origin.substr(scheme.size());
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-';
    });
  }
  return false;
}

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:3000" splits into "[::1]" and ":3000". The brackets stay in the name, and text after
    // them without a colon, as in "[::1]x", is refused as a port below.
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty() && (port[0] != ':' || !allDigits(port.substr(1)))) return false;
  const std::string n = lower(name);
  return n == "127.0.0.1" || n == "localhost" || n == "[::1]";
}

bool originMatchesURL(std::string_view origin, std::string_view url) {
  if (origin == "null") return url.size() >= 5 && lower(url.substr(0, 5)) == "file:";
  return !origin.empty() && url.size() > origin.size() && url.starts_with(origin) &&
         url[origin.size()] == '/';
}

std::optional<std::string> listedAddress(const RequestSource& source, std::string_view url) {
  if (!source.origin) {
    if (source.fetchMetadata) return std::nullopt;
    return std::string(url);
  }
  const std::string& origin = *source.origin;
  // Has to precede the extension check, or an overlong extension origin would be accepted.
  if (origin.empty() || origin.size() > kMaxOriginBytes) return std::nullopt;
  if (isExtensionOrigin(origin)) return std::string(url);
  if (origin == "null") {
    if (!originMatchesURL(origin, url)) return std::nullopt;
    return std::string(kOpaqueOriginPrefix) + std::string(url);
  }
  if (originMatchesURL(origin, url)) return std::string(url);
  if (url.starts_with(kBlobScheme) && originMatchesURL(origin, url.substr(kBlobScheme.size()))) {
    return std::string(url);
  }
  if (std::optional<std::string_view> page = inheritingPage(url)) {
    return listedInheriting(*page, origin);
  }
  return std::nullopt;
}

// Takes the cases in the same order as listedAddress(), but gets its result, such as the prefixed
// form for "null", instead of the page's own address.
bool speaksForListed(const RequestSource& source, std::string_view listed) {
  if (!source.origin) return !source.fetchMetadata;
  const std::string& origin = *source.origin;
  if (origin.empty() || origin.size() > kMaxOriginBytes) return false;
  if (isExtensionOrigin(origin)) return true;
  if (origin == "null") return listed.starts_with(kOpaqueOriginPrefix);
  if (originMatchesURL(origin, listed)) return true;
  if (listed.starts_with(kBlobScheme) &&
      originMatchesURL(origin, listed.substr(kBlobScheme.size()))) {
    return true;
  }
  return std::any_of(
      std::begin(kInheritingPages), std::end(kInheritingPages),
      [&](std::string_view page) { return listed == listedInheriting(page, origin); });
}

}  // namespace nimbrel
