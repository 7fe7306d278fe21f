/*
 * These tests pass argument lists and canned Context functions to `CommandLine::read` and compare
 * the status, output and error text it returns. Nothing is printed and no process is started. One
 * test walks a table of argument lists with functions that succeed, and the other makes the
 * functions fail to see how their reasons are reported.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// With `snippetFails` set, all four functions that return a Result fail, not just the snippet; the
// version has no way to fail.
CommandLine::Context context(bool snippetFails = false) {
  CommandLine::Context c;
  c.version = [] { return std::string("1.2.3"); };
  c.snippet = [snippetFails]() -> Result<std::string> {
    if (snippetFails) {
      return ProtocolError{ProtocolErrorCode::internalFailure,
                           "cannot create the page key: Permission denied"};
    }
    return std::string("SNIPPET");
  };
  c.bookmarklet = [snippetFails]() -> Result<std::string> {
    if (snippetFails) {
      return ProtocolError{ProtocolErrorCode::internalFailure,
                           "cannot create the page key: Permission denied"};
    }
    return std::string("javascript:SNIPPET");
  };
  c.pairingCode = [snippetFails]() -> Result<std::string> {
    if (snippetFails) {
      return ProtocolError{ProtocolErrorCode::internalFailure,
                           "cannot create the page key: Permission denied"};
    }
    return std::string("nimbrel-pair:KEY");
  };
  // The failure text differs from that of the other three, so a handler wired to the wrong
  // function shows up in the error output.
  c.resetKey = [snippetFails]() -> Result<std::string> {
    if (snippetFails) {
      return ProtocolError{ProtocolErrorCode::internalFailure,
                           "the running Nimbrel did not reset the page key: no answer"};
    }
    return std::string("the page key was reset");
  };
  return c;
}

TEST(CommandLineTest, EachArgumentListEndsAsItShould) {
  // Expected texts are built from the real usage, so the table checks where the usage appears but
  // not its layout; the searches after the loop cover that.
  const std::string usage = CommandLine::usage();
  struct Case {
    std::vector<std::string> arguments;
    std::optional<int> status;  // nullopt: the app starts
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"--snippet"}, 0, "SNIPPET\n", ""},
      {{"--bookmarklet"}, 0, "javascript:SNIPPET\n", ""},
      {{"--pairing-code"}, 0, "nimbrel-pair:KEY\n", ""},
      {{"--pairing-code", "--snippet"}, 2, "", "nimbrel: takes one option at a time\n\n" + usage},
      {{"--bookmarklet", "--snippet"}, 2, "", "nimbrel: takes one option at a time\n\n" + usage},
      {{"--version"}, 0, "1.2.3\n", ""},
      {{"--reset-key"}, 0, "nimbrel: the page key was reset\n", ""},
      {{"--reset-key", "--snippet"}, 2, "", "nimbrel: takes one option at a time\n\n" + usage},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--verbose"}, 2, "", "nimbrel: unknown argument '--verbose'\n\n" + usage},
      {{"file.txt"}, 2, "", "nimbrel: unknown argument 'file.txt'\n\n" + usage},
      {{""}, 2, "", "nimbrel: unknown argument ''\n\n" + usage},
      {{"--version", "--bogus"}, 2, "", "nimbrel: unknown argument '--bogus'\n\n" + usage},
      {{"--version", "--help"}, 2, "", "nimbrel: takes one option at a time\n\n" + usage},
      // Qt's own options are not taken either: a typo must not start a second app.
      {{"-platform", "offscreen"}, 2, "", "nimbrel: unknown argument '-platform'\n\n" + usage},
  };
  for (const Case& c : cases) {
    // An empty list has no first element to name the case by, and indexing it would be undefined.
    const std::string name = c.arguments.empty() ? "(none)" : c.arguments[0];
    // The functions succeed here, so a status of 2 can only come from reading the arguments.
    CommandLine::Outcome outcome = CommandLine::read(c.arguments, context());
    EXPECT_EQ(outcome.exitStatus, c.status) << name;
    EXPECT_EQ(outcome.out, c.out) << name;
    EXPECT_EQ(outcome.err, c.err) << name;
  }
  // Padding to 12 leaves three spaces after "--snippet" (9 characters) and one after "--reset-key"
  // (11), the tightest fit in the table.
  EXPECT_NE(usage.find("  --snippet   Print the loader snippet"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  --reset-key Make a new page key"), std::string::npos) << usage;
  // A name longer than the column puts its help on the next line, in the column.
  EXPECT_NE(usage.find("\n  --bookmarklet\n              Print the snippet as a bookmark's"),
            std::string::npos)
      << usage;
}

// A failing function gives status 1, apart from the 2 of a usage error, and its message is printed
// alone, without the usage text. Each of the four options that can fail is tried, since each has
// its own handler.
TEST(CommandLineTest, ASnippetThatCannotBeMadeFailsWithItsReason) {
  CommandLine::Outcome outcome = CommandLine::read({"--snippet"}, context(/*snippetFails=*/true));
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "nimbrel: cannot create the page key: Permission denied\n");

  outcome = CommandLine::read({"--bookmarklet"}, context(/*snippetFails=*/true));
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "nimbrel: cannot create the page key: Permission denied\n");

  outcome = CommandLine::read({"--pairing-code"}, context(/*snippetFails=*/true));
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "nimbrel: cannot create the page key: Permission denied\n");

  // resetKey builds its failure outcome itself instead of going through printLine, so the shared
  // format is checked for it separately.
  outcome = CommandLine::read({"--reset-key"}, context(/*snippetFails=*/true));
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "nimbrel: the running Nimbrel did not reset the page key: no answer\n");
}

}  // namespace
}  // namespace nimbrel
