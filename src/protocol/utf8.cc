#include "protocol/utf8.h"

#include <cstdint>

namespace nimbrel::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bounds of the second byte of a sequence with lead byte `lead`; the other continuation
// bytes are 80..BF. These bounds rule out overlong forms, surrogates and values past U+10FFFF.
struct Lead {
  size_t length;  // 0: the byte cannot start a character
  unsigned char lower, upper;
};

Lead leadOf(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c < 0xC2) return {0, 0, 0};  // a continuation byte, or an overlong lead
  if (c < 0xE0) return {2, 0x80, 0xBF};
  const auto byte = [](int b) { return static_cast<unsigned char>(b); };
  if (c < 0xF0) return {3, byte(c == 0xE0 ? 0xA0 : 0x80), byte(c == 0xED ? 0x9F : 0xBF)};
  if (c < 0xF5) return {4, byte(c == 0xF0 ? 0x90 : 0x80), byte(c == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0};
}

// The length of the well-formed sequence at s[i], or 0; `*subpart` is then the length of its
// maximal subpart (at least 1), which one replacement character stands for.
size_t sequenceAt(std::string_view s, size_t i, size_t* subpart) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const Lead lead = leadOf(b[i]);
  if (lead.length <= 1) {
    *subpart = 1;
    return lead.length;
  }
  size_t k = i + 1;
  for (size_t n = 1; n < lead.length; ++n, ++k) {
    const unsigned char lower = n == 1 ? lead.lower : 0x80;
    const unsigned char upper = n == 1 ? lead.upper : 0xBF;
    if (k >= s.size() || b[k] < lower || b[k] > upper) {
      *subpart = k - i;
      return 0;
    }
  }
  return lead.length;
}

}  // namespace

Decoded decode(std::string_view s, size_t i) {
  size_t subpart;
  const size_t length = sequenceAt(s, i, &subpart);
  const auto* b = reinterpret_cast<const unsigned char*>(s.data()) + i;
  switch (length) {
    case 1: return {b[0], 1};
    case 2: return {static_cast<char32_t>((b[0] & 0x1F) << 6 | (b[1] & 0x3F)), 2};
    case 3:
      return {static_cast<char32_t>((b[0] & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F)), 3};
    case 4:
      return {static_cast<char32_t>((b[0] & 0x07) << 18 | (b[1] & 0x3F) << 12 |
                                    (b[2] & 0x3F) << 6 | (b[3] & 0x3F)),
              4};
    default: return {0, 0};
  }
}

size_t runEnd(std::string_view s, size_t i) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t subpart;
  while (i < s.size() && b[i] >= 0x80) {
    const size_t length = sequenceAt(s, i, &subpart);
    if (length == 0) return std::string_view::npos;
    i += length;
  }
  return i;
}

bool isValid(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    i = runEnd(s, i);
    if (i == std::string_view::npos) return false;
  }
  return true;
}

std::string repair(std::string_view text) {
  if (isValid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t at = 0, subpart = 0; at < text.size();) {
    if (const size_t length = sequenceAt(text, at, &subpart); length > 0) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += kReplacement;
      at += subpart;
    }
  }
  return out;
}

std::string_view prefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // A character is at most 4 bytes: only one that starts in the last 3 bytes kept can cross
  // the cut. A byte there that starts no well-formed character is cut wherever it falls.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t back = 1; back <= 3 && back <= maxBytes; ++back) {
    const size_t start = maxBytes - back;
    if ((b[start] & 0xC0) == 0x80) continue;
    size_t subpart;
    const size_t length = sequenceAt(s, start, &subpart);
    return s.substr(0, length > back ? start : maxBytes);
  }
  return s.substr(0, maxBytes);
}

size_t lastStart(std::string_view s, size_t end, size_t from) {
  size_t start = end - 1;
  while (start > from && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)),
                          static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

}  // namespace nimbrel::utf8
