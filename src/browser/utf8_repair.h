// Repair of texts that should be UTF-8 but may not be, as browsers decode them.
#ifndef NIMBREL_BROWSER_UTF8_REPAIR_H_
#define NIMBREL_BROWSER_UTF8_REPAIR_H_

#include <string>
#include <string_view>

namespace nimbrel {

// `text` with each ill-formed sequence replaced by U+FFFD, one for each maximal part of a
// sequence that could have begun a character (the way the WHATWG decoder counts them); valid
// UTF-8 comes back unchanged. The result is always valid UTF-8.
std::string repairUTF8(std::string_view text);

// True when `text` is valid UTF-8 (no surrogates, nothing above U+10FFFF, shortest forms only).
bool isValidUTF8(std::string_view text);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_UTF8_REPAIR_H_
