// Text that a page chose (its title, its address), made safe to show in a notification or write
// in a log: one line, of a sensible length, with nothing that could pose as another line.
// Pure functions; any thread.
#ifndef NIMBREL_APP_DISPLAY_TEXT_H_
#define NIMBREL_APP_DISPLAY_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

// `text` with control characters (line feeds and tabs included), line and paragraph separators
// and bidirectional overrides replaced by a space, invalid UTF-8 by U+FFFD, and cut after
// `maxCharacters` characters with "…" in place of the rest.
std::string displayText(std::string_view text, size_t maxCharacters);

}  // namespace nimbrel

#endif  // NIMBREL_APP_DISPLAY_TEXT_H_
