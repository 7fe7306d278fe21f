// UTF-8 on the ground floor: decoding one character, checking a text, repairing it, writing a
// code point. Every part of both programs that reads or writes UTF-8 does it through these.
//
// Well-formed means RFC 3629: shortest forms only, no surrogates (U+D800..U+DFFF), nothing past
// U+10FFFF. Pure functions over the caller's bytes.
#ifndef NIMBREL_PROTOCOL_UTF8_H_
#define NIMBREL_PROTOCOL_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::utf8 {

// What a caller knows of a text's UTF-8: nothing yet, or that a reader before it checked it
// (Beast checks every WebSocket text message, and our JSON reader every string it takes). Text
// checked once is not checked again on its way through.
enum class Known { unchecked, valid };

// One decoded character: its code point and the number of bytes it took. `length` is 0 when the
// bytes there are not a well-formed sequence (cut short, overlong, a surrogate, past U+10FFFF).
struct Decoded {
  char32_t codePoint = 0;
  size_t length = 0;
};

// The character whose sequence starts at s[i] (i < s.size()); ASCII bytes included.
Decoded decode(std::string_view s, size_t i);

// The end of the run of multi-byte sequences that starts at s[i] (i itself when s[i] is ASCII),
// or npos at the first malformed one.
size_t runEnd(std::string_view s, size_t i);

// True when `s` is well-formed UTF-8.
bool isValid(std::string_view s);

// `text` with each ill-formed sequence replaced by U+FFFD, one for each maximal part of a
// sequence that could have begun a character (the way the WHATWG decoder counts them); valid
// UTF-8 comes back unchanged. The result is always valid UTF-8.
std::string repair(std::string_view text);

// The longest start of `s` of at most `maxBytes` bytes that does not end inside a well-formed
// character: the place to cut a text without splitting one.
std::string_view prefix(std::string_view s, size_t maxBytes);

// Where the last character before s[end] begins (from = 0 < end <= s.size()): end - 1 stepped
// back over continuation bytes, never below `from`. For reading a text from its end.
size_t lastStart(std::string_view s, size_t end, size_t from = 0);

// Appends the UTF-8 sequence of `cp` (at most U+10FFFF; a surrogate is the caller's to avoid).
void append(std::string& out, char32_t cp);

}  // namespace nimbrel::utf8

#endif  // NIMBREL_PROTOCOL_UTF8_H_
