// The text that "Copy Setup for Assistant" puts on the clipboard: a message the user pastes to
// their AI assistant, asking it to register nimbrel-mcp as an MCP server over standard input and
// output, with the helper's path on this machine, and telling it how pages join. Pure functions;
// nothing is cached.
#ifndef NIMBREL_APP_SETUP_INSTRUCTIONS_H_
#define NIMBREL_APP_SETUP_INSTRUCTIONS_H_

#include <string>

#include "app/bundle.h"

namespace nimbrel::SetupInstructions {

inline constexpr const char* kServerName = "nimbrel";
// The helper's place inside the bundle, and its file name.
inline constexpr const char* kHelperInBundle = "bin/nimbrel-mcp";
inline constexpr const char* kHelperName = "nimbrel-mcp";

// The helper inside the bundle when it is there; else the one beside the running executable when
// that is there; else the in-bundle path, where the helper belongs.
std::string helperPath(const Bundle& bundle);

// The full text for the helper at `helperPath`, inserted verbatim.
std::string text(const std::string& helperPath);

// text(helperPath(bundle)).
std::string clipboardText(const Bundle& bundle);

}  // namespace nimbrel::SetupInstructions

#endif  // NIMBREL_APP_SETUP_INSTRUCTIONS_H_
