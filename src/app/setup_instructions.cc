/*
 * Turns a bundle's location into the setup message in two steps: the file system is searched for
 * the helper, then the path found is joined into fixed text. The path goes in three times, as the
 * command line, in the shell example and in the JSON example, so all three agree.
 */
#include "app/setup_instructions.h"

#include <sys/stat.h>

namespace nimbrel::SetupInstructions {

namespace {

// Whatever stat() reaches counts, a folder too; a dangling link or a path that cannot be searched
// counts as missing.
bool fileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string helperPath(const Bundle& bundle) {
  std::string inBundle = bundle.root + "/" + kHelperInBundle;
  if (fileExists(inBundle)) return inBundle;
  if (!bundle.executablePath.empty()) {
    std::string exe = bundle.executablePath;
    size_t slash = exe.rfind('/');
    // "/opt/app/nimbrel" gives "/opt/app", a bare "nimbrel" gives ".", and "/nimbrel" gives an
    // empty folder, so the sibling is "/nimbrel-mcp".
    std::string folder = slash == std::string::npos ? "." : exe.substr(0, slash);
    std::string sibling = folder + "/" + kHelperName;
    if (fileExists(sibling)) return sibling;
  }
  return inBundle;
}

std::string text(const std::string& helperPath) {
  const std::string name = kServerName;
  std::string out;
  out += "Add the Nimbrel server to your own MCP client configuration, then reload so its tools "
         "become available.\n\nName: ";
  out += name;
  out += "\nTransport: stdio\nCommand: ";
  out += helperPath;
  out += "\nArguments: none\nEnvironment: none\n\nYou know which MCP client you are running "
         "inside and where its configuration lives, so make the change yourself rather than "
         "telling me how to do it. Two common shapes:\n\nClaude Code, from a terminal:\n\n"
         "    claude mcp add --scope user ";
  out += name;
  // The quotes keep a path with spaces, such as one under "My Apps", a single shell argument.
  out += " -- \"";
  out += helperPath;
  out += "\"\n\nA JSON config file, such as Claude Desktop's:\n\n    {\n      \"mcpServers\": {\n"
         "        \"";
  out += name;
  out += "\": {\n          \"command\": \"";
  out += helperPath;
  out += "\"\n        }\n      }\n    }\n\nNotes you may need:\n\n- The path above is where the "
         "helper lives on this machine. Use it exactly as written, quoting it if your config "
         "format needs that.\n- The server needs no arguments, no environment variables, and no "
         "API key.\n- It talks to Nimbrel, the tray app on my desktop (the program nimbrel), which "
         "must be running. A page joins when I paste the snippet (Nimbrel menu, Copy Snippet) "
         "into its developer console, or click the Nimbrel bookmark on it (Nimbrel menu, Connect "
         "with a Bookmark...). If a call fails, the failure text says why.\n\nWhen you are set "
         "up, list the connected pages with the tool and tell me what you see.";
  return out;
}

// The search runs again on each call, so a helper put in place later is found by the next copy.
std::string clipboardText(const Bundle& bundle) { return text(helperPath(bundle)); }

}  // namespace nimbrel::SetupInstructions
