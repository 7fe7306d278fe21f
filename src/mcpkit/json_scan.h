// Reading pieces of JSON text without building a value: the inside of a string literal, checked
// or decoded, and the "id" of a request line that could not be read whole.
//
// The helper passes a page's value on as the app escaped it, so it checks that text instead of
// decoding it; and it answers an unreadable request under the client's own id whenever that id
// can still be found. Pure functions.
#ifndef NIMBREL_MCPKIT_JSON_SCAN_H_
#define NIMBREL_MCPKIT_JSON_SCAN_H_

#include <optional>
#include <string>
#include <string_view>

#include "mcpkit/json_value.h"

namespace nimbrel::JSONScan {

// The first and last characters a checked string literal stands for.
struct StringEnds {
  char32_t first = 0;  // both 0 for an empty string
  char32_t last = 0;
};

// Checks that `body` is the inside of a JSON string literal (what lies between its quotes) as a
// strict reader takes it: well-formed UTF-8, no raw control character or unescaped quote, known
// escapes only, and \u escapes of surrogates only in high-low pairs. Nothing when it is not.
std::optional<StringEnds> checkStringBody(std::string_view body);

// The text a string literal's inside stands for; nothing when checkStringBody refuses it.
std::optional<std::string> unescape(std::string_view body);

// The value of the top-level member "id" of an object text that may be broken elsewhere: nested
// too deep, holding bad escapes or bad UTF-8 in other members, or cut short after the id. Scans
// without recursion; the last "id" wins, as in a full read. Nothing when the text does not start
// as an object or no "id" member can be read up to its end.
std::optional<JSONValue> topLevelId(std::string_view text);

}  // namespace nimbrel::JSONScan

#endif  // NIMBREL_MCPKIT_JSON_SCAN_H_
