// Compact JSON text writing shared by both programs.
//
// Boost.JSON's own serializer spells doubles in exponent form (2.5 as 2.5E0); values that reach
// the assistant must read as a browser writes them, so numbers go through std::to_chars here.
// Strings are checked for valid UTF-8; a writer fails instead of emitting broken text.
#ifndef NIMBREL_PROTOCOL_JSON_TEXT_H_
#define NIMBREL_PROTOCOL_JSON_TEXT_H_

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nimbrel::json {

// Appends `s` as a quoted JSON string: quote, backslash and control characters escaped, other
// characters (slash and non-ASCII included) written as they are. Returns false, leaving `out`
// partly written, when `s` is not valid UTF-8.
bool appendString(std::string& out, std::string_view s);

// Appends a double the way JavaScript's JSON.stringify does: shortest text that reads back,
// exponent only from 1e21 up or below 1e-6, and null for values JSON cannot hold.
void appendDouble(std::string& out, double d);

// Appends the compact text of `v`, members in their stored order. Returns false when a string
// inside is not valid UTF-8.
bool appendCompact(std::string& out, const boost::json::value& v);

// The end of the run of multi-byte UTF-8 sequences that starts at s[i] (i itself when s[i] is
// ASCII), or npos at the first malformed one (overlong, a surrogate, past U+10FFFF, cut short).
size_t utf8RunEnd(std::string_view s, size_t i);

// The position of the first byte at or after `i` that a JSON string cannot carry as it is or
// that needs a closer look (quote, backslash, control character, any byte of 0x80 or above), or
// s.size() when there is none. Looks at 16 bytes at a time where the processor can.
size_t plainRunEnd(std::string_view s, size_t i);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view s);

}  // namespace nimbrel::json

#endif  // NIMBREL_PROTOCOL_JSON_TEXT_H_
