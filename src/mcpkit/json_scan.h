// The "id" of a request line that could not be read whole.
//
// The helper answers an unreadable request under the client's own id whenever that id can still
// be found (see protocol/json_salvage.h). The id's string and number are read by the shared JSON
// reader's grammar. Pure.
#ifndef NIMBREL_MCPKIT_JSON_SCAN_H_
#define NIMBREL_MCPKIT_JSON_SCAN_H_

#include <optional>
#include <string_view>

#include "mcpkit/json_value.h"

namespace nimbrel::JSONScan {

// The value of the top-level member "id" of an object text that may be broken elsewhere: nested
// too deep, holding bad escapes or bad UTF-8 in other members, or cut short after the id. Scans
// without recursion; the last "id" wins, as in a full read. Nothing when the text does not start
// as an object or no "id" member can be read up to its end.
std::optional<JSONValue> topLevelId(std::string_view text);

}  // namespace nimbrel::JSONScan

#endif  // NIMBREL_MCPKIT_JSON_SCAN_H_
