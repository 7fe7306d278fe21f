// A page's result that cannot be read whole: larger than a message or post may be, or arriving
// while the listener holds all the bytes it may. The command it answers ends at once with one of
// the page errors of browser/base/limits.h instead of waiting out its timeout, when its start
// names it (see ResultIntake::refuse).
#ifndef NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_
#define NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_

#include <optional>
#include <string>
#include <string_view>

#include "browser/base/limits.h"

namespace nimbrel {

// How much of a result's start is kept to find its command id.
inline constexpr size_t kResultPrefixBytes = 1024;

// The command id of the result whose text starts with `prefix`: its top-level "cmdId", read
// without parsing the rest (see protocol/json_salvage.h); nothing unless it is a string of at
// most 256 bytes as written.
std::optional<std::string> leadingCommandID(std::string_view prefix);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_INTAKE_OVERSIZED_RESULT_H_
