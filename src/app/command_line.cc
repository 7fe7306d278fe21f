/*
 * Reading the command line has no side effects of its own: it yields an Outcome that says what to
 * print and which status to exit with. One table maps each option name to its help text and
 * handler; `read` looks the arguments up there and `usage` builds its list from the same rows. The
 * chosen handler calls one function of the caller's Context, if it needs any, and wraps the
 * result.
 */
#include "app/command_line.h"

#include <string_view>

namespace nimbrel {

namespace {

using Outcome = CommandLine::Outcome;

// A failure leaves `out` empty and exits with 1, so a caller that captures standard output never
// takes the reason for the value.
Outcome printLine(const Result<std::string>& line) {
  if (!line.ok()) return Outcome{1, "", "nimbrel: " + line.error().message + "\n"};
  return Outcome{0, line.value() + "\n", ""};
}

Outcome printSnippet(const CommandLine::Context& context) {
  return printLine(context.snippet());
}

Outcome printBookmarklet(const CommandLine::Context& context) {
  return printLine(context.bookmarklet());
}

Outcome printPairingCode(const CommandLine::Context& context) {
  return printLine(context.pairingCode());
}

// Unlike printLine, success also carries the "nimbrel: " prefix, since the line is a message and
// not a value to paste.
Outcome resetKey(const CommandLine::Context& context) {
  Result<std::string> done = context.resetKey();
  if (!done.ok()) return Outcome{1, "", "nimbrel: " + done.error().message + "\n"};
  return Outcome{0, "nimbrel: " + done.value() + "\n", ""};
}

Outcome printVersion(const CommandLine::Context& context) {
  return Outcome{0, context.version() + "\n", ""};
}

Outcome printHelp(const CommandLine::Context&) { return Outcome{0, CommandLine::usage(), ""}; }

struct Option {
  std::string_view name;
  std::string_view help;  // empty for an alias that the usage does not list
  Outcome (*run)(const CommandLine::Context&);
};

// Row order is the order of the usage text.
constexpr Option kOptions[] = {
    {"--snippet", "Print the loader snippet for a page's developer console and exit.",
     printSnippet},
    {"--bookmarklet", "Print the snippet as a bookmark's address (javascript:...) and exit.",
     printBookmarklet},
    {"--pairing-code",
     "Print the code that pairs the browser extension with this app (its page key) and exit.",
     printPairingCode},
    {"--reset-key",
     "Make a new page key and disconnect every page (a running Nimbrel does it) and exit.",
     resetKey},
    {"--version", "Print the version and exit.", printVersion},
    {"--help", "Print this message and exit.", printHelp},
    {"-h", "", printHelp},
};

// Matches whole names only: "--snippet=x" finds nothing. The pointer leads into the static table,
// so it stays valid.
const Option* find(const std::string& argument) {
  for (const Option& option : kOptions) {
    if (argument == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

std::string CommandLine::usage() {
  std::string text =
      "Usage: nimbrel [option]\n"
      "\n"
      "Without an option, starts Nimbrel: the status item, the loopback server for browser\n"
      "pages on 127.0.0.1:47074 and the socket that nimbrel-mcp talks to. A second start\n"
      "shows the running one instead.\n"
      "\n"
      "Options:\n";
  // Help texts start in one column; a name too long for it gets a line of its own.
  constexpr size_t kColumn = 12;
  for (const Option& option : kOptions) {
    if (option.help.empty()) continue;
    std::string name(option.name);
    // "--snippet" (9 characters) is padded to 12 and, after the two-space indent, its help starts
    // at offset 14. "--bookmarklet" (13) gets a line break and 14 spaces instead, which reaches
    // the same offset. A 12-character name also breaks, as padding would leave no gap.
    if (name.size() < kColumn) {
      name.resize(kColumn, ' ');
    } else {
      name += "\n" + std::string(kColumn + 2, ' ');
    }
    text += "  " + name + std::string(option.help) + "\n";
  }
  return text;
}

CommandLine::Outcome CommandLine::read(const std::vector<std::string>& arguments,
                                       const Context& context) {
  if (arguments.empty()) return Outcome{};
  // This complaint stands when every argument is known but there are several; the first unknown
  // one replaces it.
  std::string complaint = "takes one option at a time";
  for (const std::string& argument : arguments) {
    if (!find(argument)) {
      complaint = "unknown argument '" + argument + "'";
      break;
    }
  }
  if (arguments.size() == 1 && find(arguments[0])) return find(arguments[0])->run(context);
  return Outcome{kUsageError, "", "nimbrel: " + complaint + "\n\n" + usage()};
}

}  // namespace nimbrel
