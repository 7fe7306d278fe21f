#include "app/display_text.h"

namespace nimbrel {
namespace {

// Decodes the UTF-8 sequence at the start of `s`: its code point and length, or length 0 when
// it is not a well-formed sequence.
std::pair<char32_t, size_t> decode(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 0};
  return {cp, n};
}

bool posesAsLayout(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string displayText(std::string_view text, size_t maxCharacters) {
  std::string out;
  out.reserve(std::min(text.size(), maxCharacters * 4 + 3));
  size_t characters = 0;
  while (!text.empty()) {
    if (characters == maxCharacters) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    auto [cp, n] = decode(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      n = 1;
    } else if (posesAsLayout(cp)) {
      out += ' ';
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
    ++characters;
  }
  return out;
}

}  // namespace nimbrel
