// The `nimbrel` command line. With no arguments the application starts; each option below prints
// something and exits instead. Free of Qt, so the parsing runs before any display is opened.
#ifndef NIMBREL_APP_COMMAND_LINE_H_
#define NIMBREL_APP_COMMAND_LINE_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol_error.h"

namespace nimbrel {

struct CommandLine {
  // What the options read from the running installation.
  struct Context {
    std::function<std::string()> version;  // the bundle's short version, "?" without one
    // The loader snippet, or why it cannot be made.
    std::function<Result<std::string>()> snippet;
    // The same snippet as a bookmark's javascript: address, or why it cannot be made.
    std::function<Result<std::string>()> bookmarklet;
    // The code that pairs the browser extension with this app, or why it cannot be made.
    std::function<Result<std::string>()> pairingCode;
    // Makes a new page key (through the running app when there is one): the line that says what
    // happened, or why it could not.
    std::function<Result<std::string>()> resetKey;
  };

  // The outcome of reading the arguments: start the application (no exit status), or print
  // `out` and `err` and exit with `exitStatus`.
  struct Outcome {
    std::optional<int> exitStatus;
    std::string out;
    std::string err;
  };

  static constexpr int kUsageError = 2;

  // `arguments` excludes the program name.
  static Outcome read(const std::vector<std::string>& arguments, const Context& context);
  static std::string usage();
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_COMMAND_LINE_H_
