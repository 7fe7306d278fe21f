/*
 * Decides from header and address text alone whether a host is loopback and whether an origin
 * belongs to a URL. originOfURL() reduces the URL to scheme, host and non-default port, and
 * originMatchesURL() compares that with the lower-cased header.
 */
#include "core/request_origin.h"

#include <algorithm>

namespace nimbrel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, so "[::1]:3000" splits into "[::1]" and ":3000".
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  // The port still has its colon here. A bare "localhost:" passes, since allDigits() is true for
  // empty text, while "[::1]x" fails.
  if (!port.empty() && (port[0] != ':' || !allDigits(port.substr(1)))) return false;
  const std::string n = lower(name);
  return n == "127.0.0.1" || n == "localhost" || n == "[::1]";
}

std::string originOfURL(std::string_view url) {
  size_t schemeEnd = url.find("://");
  const std::string scheme = lower(url.substr(0, std::min(url.find(':'), url.size())));
  if (scheme == "file") return "null";
  if (schemeEnd == std::string_view::npos || (scheme != "http" && scheme != "https")) return "";
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string hostPort = lower(authority);
  const std::string defaultPort = scheme == "http" ? ":80" : ":443";
  if (hostPort.ends_with(defaultPort) && hostPort.find(']', hostPort.size() - defaultPort.size()) ==
                                             std::string::npos) {
    hostPort.resize(hostPort.size() - defaultPort.size());
  }
  if (hostPort.empty()) return "";
  return scheme + "://" + hostPort;
}

bool originMatchesURL(std::string_view origin, std::string_view url) {
  const std::string expected = originOfURL(url);
  // Without the empty check, an empty origin would match every URL that has none.
  return !expected.empty() && lower(origin) == expected;
}

}  // namespace nimbrel
