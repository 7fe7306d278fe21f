// Compact JSON text writing shared by both programs.
//
// Boost.JSON's own serializer spells doubles in exponent form (2.5 as 2.5E0); values that reach
// the assistant must read as a browser writes them, so numbers go through std::to_chars here.
// Strings are checked for valid UTF-8; a writer fails instead of emitting broken text.
#ifndef NIMBREL_PROTOCOL_JSON_TEXT_H_
#define NIMBREL_PROTOCOL_JSON_TEXT_H_

#include <string>
#include <string_view>

#include "protocol/utf8.h"

namespace nimbrel::json {

// Appends `s` as a quoted JSON string: quote, backslash and control characters escaped, other
// characters (slash and non-ASCII included) written as they are. Returns false, leaving `out`
// partly written, when `s` is not valid UTF-8; `known` valid text is taken as it is, unchecked.
bool appendString(std::string& out, std::string_view s,
                  utf8::Known known = utf8::Known::unchecked);

// The size of what appendString() writes for `s`, which must be valid UTF-8.
size_t stringTextSize(std::string_view s);

// Appends, as a quoted JSON string, the text that appendString() writes for `s`: the JSON text of
// a JSON string, written in one pass from the string itself. `s` must be valid UTF-8.
void appendStringText(std::string& out, std::string_view s);

// Appends a double the way JavaScript's JSON.stringify does: shortest text that reads back,
// exponent only from 1e21 up or below 1e-6, and null for values JSON cannot hold.
void appendDouble(std::string& out, double d);

}  // namespace nimbrel::json

#endif  // NIMBREL_PROTOCOL_JSON_TEXT_H_
