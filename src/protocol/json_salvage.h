// One member of an object text that may be broken elsewhere, for the answers that name what a
// broken text was about: the helper's error under a request's own "id", the page error that ends
// the command an oversized result names in its "cmdId".
//
// Scans without recursion, so that a text nested too deep, holding bad escapes or bad UTF-8 in
// other members, or cut short after the member still gives it. Pure.
#ifndef NIMBREL_PROTOCOL_JSON_SALVAGE_H_
#define NIMBREL_PROTOCOL_JSON_SALVAGE_H_

#include <optional>
#include <string_view>

namespace nimbrel::json {

// The text of the value of the top-level member `name` (compared with the decoded member name):
// a well-formed string literal, quotes included, or the bytes of a bare token (a number or a
// literal, unchecked) up to the next separator. The last such member wins, as in a full read;
// one whose value is an array or object, or that ends before its value, counts as none. Nothing when the text does not start as
// an object, or no such member can be read up to its end. A view into `text`.
std::optional<std::string_view> salvageMember(std::string_view text, std::string_view name);

}  // namespace nimbrel::json

#endif  // NIMBREL_PROTOCOL_JSON_SALVAGE_H_
