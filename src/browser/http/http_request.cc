#include "browser/http/http_request.h"

#include <charconv>
#include <vector>

#include "protocol/utf8.h"

namespace nimbrel {
namespace {

constexpr std::string_view kSeparator = "\r\n\r\n";
// Length of the space separator (tab, space or a Unicode Zs character) at the start of `s`, or 0.
size_t spaceLength(std::string_view s) {
  static constexpr std::string_view kWide[] = {
      "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  if (s.empty()) return 0;
  if (s[0] == ' ' || s[0] == '\t') return 1;
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = spaceLength(s)) s.remove_prefix(n);
  // Trailing: every separator ends in a byte that cannot start another one, so step back one
  // candidate at a time.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      std::string_view tail = s.substr(s.size() - n);
      if (spaceLength(tail) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view lowered) {
  if (a.size() != lowered.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowered[i]) return false;
  }
  return true;
}

// An optional sign, then one or more ASCII digits, within the signed 64-bit range, nothing else.
std::optional<int64_t> readInteger(std::string_view s) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. The input has been checked, so every "%" starts a whole escape.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isUnreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when every character of `s` is a URI character of its component (`extra` lists what the
// component allows beyond unreserved, sub-delims and escapes) and every "%" starts an escape.
bool validComponent(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!isUnreservedOrSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

struct ParsedTarget {
  std::string path;
  std::map<std::string, std::string> query;
};

// Reads the target as a reference appended to "http://127.0.0.1", under RFC 3986. Nothing when
// the result is no URL (characters outside the grammar, broken escapes, a bad port).
std::optional<ParsedTarget> parseTarget(std::string_view target) {
  std::string url = "127.0.0.1";  // the authority so far; the "http://" prefix is implied
  url.append(target);
  std::string_view rest = url;

  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authority.size());
  if (!validComponent(authority, ":@[]")) return std::nullopt;
  std::string_view hostPort = authority.substr(authority.rfind('@') + 1);
  if (size_t colon = hostPort.rfind(':');
      colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
    for (char c : hostPort.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path.size());
  std::optional<std::string_view> query;
  if (!rest.empty() && rest[0] == '?') {
    query = rest.substr(1, rest.find('#') == std::string_view::npos ? std::string_view::npos
                                                                    : rest.find('#') - 1);
    rest.remove_prefix(1 + query->size());
  }
  std::string_view fragment = rest.empty() ? rest : rest.substr(1);
  if (!validComponent(path, ":@/") || (query && !validComponent(*query, ":@/?")) ||
      !validComponent(fragment, ":@/?")) {
    return std::nullopt;
  }

  ParsedTarget parsed;
  parsed.path = percentDecode(path);
  if (query) {
    std::string spaced;
    for (char c : *query) {
      if (c == '+') {
        spaced += "%20";
      } else {
        spaced += c;
      }
    }
    std::string_view items = spaced;
    while (true) {
      size_t amp = items.find('&');
      std::string_view item = items.substr(0, amp);
      if (!item.empty()) {
        size_t eq = item.find('=');
        // Texts that are not UTF-8 are repaired here, once: every answer that repeats them
        // (the page list above all) must stay encodable.
        std::string name = utf8::repair(percentDecode(item.substr(0, eq)));
        std::string value =
            eq == std::string_view::npos ? "" : utf8::repair(percentDecode(item.substr(eq + 1)));
        parsed.query[std::move(name)] = std::move(value);
      }
      if (amp == std::string_view::npos) break;
      items.remove_prefix(amp + 1);
    }
  }
  return parsed;
}

// Takes one header line into `request` (and the body's length into `contentLength`); lines
// without a name or a value, and headers the listener does not use, are skipped.
void takeHeader(std::string_view header, HTTPRequest& request, int64_t& contentLength) {
  size_t start = header.find_first_not_of(':');
  if (start == std::string_view::npos) return;
  header.remove_prefix(start);
  size_t colon = header.find(':');
  if (colon == std::string_view::npos || colon + 1 == header.size()) return;
  std::string_view name = trim(header.substr(0, colon));
  std::string_view value = trim(header.substr(colon + 1));
  const auto is = [&](std::string_view known) { return equalsIgnoringASCIICase(name, known); };
  if (is("content-length")) {
    // A negative length reads as no body: the request ends with its head.
    std::optional<int64_t> length = readInteger(value);
    contentLength = length && *length > 0 ? *length : 0;
  } else if (is("host")) {
    request.host = std::string(value);
  } else if (is("origin")) {
    request.origin = std::string(value);
  } else if (name.size() > 10 && equalsIgnoringASCIICase(name.substr(0, 10), "sec-fetch-")) {
    request.fetchMetadata = true;
  } else if (is("access-control-request-private-network")) {
    request.wantsPrivateNetwork = equalsIgnoringASCIICase(value, "true");
  } else if (is("access-control-request-local-network")) {
    request.wantsLocalNetwork = equalsIgnoringASCIICase(value, "true");
  } else if (is("upgrade")) {
    request.upgrade = std::string(value);
  } else if (is("connection")) {
    request.connection = std::string(value);
  } else if (is("sec-websocket-key")) {
    request.webSocketKey = std::string(value);
  } else if (is("sec-websocket-version")) {
    request.webSocketVersion = std::string(value);
  }
}

// Parses the head (the bytes before CR LF CR LF): the request line, the headers the listener
// reads and the content length. Nothing when the request line has fewer than two tokens.
std::optional<HTTPRequest> parseHead(std::string_view rawHead, int64_t& contentLength) {
  std::string head = utf8::repair(rawHead);
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  while (true) {
    size_t end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }

  std::vector<std::string_view> tokens;
  std::string_view line = lines[0];
  while (!line.empty()) {
    size_t space = line.find(' ');
    if (space != 0) tokens.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (tokens.size() < 2) return std::nullopt;

  HTTPRequest request;
  request.method = tokens[0];
  contentLength = 0;
  for (size_t i = 1; i < lines.size(); ++i) takeHeader(lines[i], request, contentLength);

  std::string_view target = tokens[1];
  if (std::optional<ParsedTarget> parsed = parseTarget(target)) {
    request.path = std::move(parsed->path);
    request.query = std::move(parsed->query);
  } else {
    request.path = target;
  }
  return request;
}

}  // namespace

std::string queryItem(const HTTPRequest& request, std::string_view name) {
  auto it = request.query.find(std::string(name));
  return it == request.query.end() ? std::string() : it->second;
}

std::string requestLineQueryItem(std::string_view bytes, std::string_view name) {
  const size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) return {};
  const std::string_view line = bytes.substr(0, end);
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first) return {};
  std::optional<ParsedTarget> parsed = parseTarget(line.substr(first + 1, last - first - 1));
  if (!parsed) return {};
  auto it = parsed->query.find(std::string(name));
  return it == parsed->query.end() ? std::string() : it->second;
}

std::optional<HTTPRequest> HTTPRequest::parse(std::string_view buffer) {
  HTTPRequestReader reader;
  return reader.feed(buffer);
}

bool HTTPRequestReader::feedHead(std::string_view buffer) {
  size_t at = buffer.find(kSeparator, searchFrom_);
  if (at == std::string_view::npos) {
    // The separator may straddle this read and the next.
    searchFrom_ = buffer.size() < kSeparator.size() ? 0 : buffer.size() - kSeparator.size() + 1;
    return false;
  }
  headEnd_ = at + kSeparator.size();
  head_ = parseHead(buffer.substr(0, at), contentLength_);
  unreadable_ = !head_;
  return head_.has_value();
}

std::optional<HTTPRequest> HTTPRequestReader::feed(std::string_view buffer) {
  if (unreadable_) return std::nullopt;
  if (!headEnd_ && !feedHead(buffer)) return std::nullopt;
  size_t available = buffer.size() - *headEnd_;
  if (static_cast<uint64_t>(contentLength_) > available) return std::nullopt;
  HTTPRequest request = *head_;
  request.body.assign(buffer.substr(*headEnd_, static_cast<size_t>(contentLength_)));
  return request;
}

std::optional<HTTPRequest> HTTPRequestReader::take(std::string& buffer) {
  if (unreadable_) return std::nullopt;
  if (!headEnd_ && !feedHead(buffer)) return std::nullopt;
  if (static_cast<uint64_t>(contentLength_) > buffer.size() - *headEnd_) return std::nullopt;
  std::optional<HTTPRequest> request = *head_;
  buffer.erase(0, *headEnd_);
  buffer.resize(static_cast<size_t>(contentLength_));
  request->body = std::move(buffer);
  buffer.clear();
  return request;
}

std::optional<uint64_t> HTTPRequestReader::expectedSize() const {
  if (!head_) return std::nullopt;
  return *headEnd_ + static_cast<uint64_t>(contentLength_);
}

}  // namespace nimbrel
