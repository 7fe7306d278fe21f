/*
 * Decodes one character at a time, so the limit counts code points rather than bytes, and invalid
 * input still advances.
 */
#include "app/display_text.h"

#include "protocol/utf8.h"

namespace nimbrel {
namespace {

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
    // Tested only while text remains, so a text of exactly the limit gets no ellipsis: with 3,
    // "abc" stays whole and "abcd" becomes "abc…".
    if (characters == maxCharacters) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    auto [cp, n] = utf8::decode(text, 0);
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
