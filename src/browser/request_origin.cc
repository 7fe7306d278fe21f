/*
 * Decides by text comparison alone whether a Host value names loopback and whether an address
 * continues an Origin; a spelling outside the accepted ones is refused.
 */
#include "browser/request_origin.h"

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
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  // all_of is true for an empty range, so "localhost:" passes. "[::1]x" fails on its first
  // character after the bracket, and a bare "::1" leaves the port "::1", whose second colon is no
  // digit.
  if (!port.empty() && (port[0] != ':' || !allDigits(port.substr(1)))) return false;
  const std::string n = lower(name);
  return n == "127.0.0.1" || n == "localhost" || n == "[::1]";
}

bool originMatchesURL(std::string_view origin, std::string_view url) {
  if (origin == "null") return url.size() >= 5 && lower(url.substr(0, 5)) == "file:";
  // The strict size check keeps the index below in range.
  return !origin.empty() && url.size() > origin.size() && url.starts_with(origin) &&
         url[origin.size()] == '/';
}

}  // namespace nimbrel
