#include "app/setup_instructions.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/status_menu.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

// Blank lines stay as empty entries, so an index matches the line's place in the text. A final
// line feed would add no entry, so its absence has to be checked on the raw text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The folder must exist already, since opening the stream does not create it. Only the file's
// presence matters to helperPath(), not its contents.
void touch(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\n";
}

// A bundle at "<tmp>/My Apps/Nimbrel" with bin/ (and, if asked, the helper in it).
struct BundleFixture {
  // Declared before root because members are initialised in declaration order and root's
  // initialiser reads dir.
  testing::TempDir dir;
  std::string root = dir / "My Apps";
  BundleFixture(bool withHelper) {
    // mkdir() makes one level at a time, so each parent comes before its child.
    mkdir(root.c_str(), 0700);
    root += "/Nimbrel";
    mkdir(root.c_str(), 0700);
    mkdir((root + "/bin").c_str(), 0700);
    if (withHelper) touch(root + "/bin/nimbrel-mcp");
  }
  Bundle bundle() const { return Bundle::locate(root + "/bin/nimbrel"); }
};

TEST(SetupInstructionsTest, NamesTheHelperInsideABundleWithSpacesVerbatim) {
  BundleFixture fixture(true);
  const std::string helper = fixture.root + "/bin/nimbrel-mcp";
  ASSERT_EQ(SetupInstructions::helperPath(fixture.bundle()), helper);

  std::string text = SetupInstructions::clipboardText(fixture.bundle());
  std::vector<std::string> l = lines(text);
  ASSERT_GE(l.size(), 20u);
  EXPECT_EQ(l[0],
            "Add the Nimbrel server to your own MCP client configuration, then reload so its "
            "tools become available.");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], "Name: nimbrel");
  EXPECT_EQ(l[3], "Transport: stdio");
  EXPECT_EQ(l[4], "Command: " + helper);
  EXPECT_EQ(l[5], "Arguments: none");
  EXPECT_EQ(l[6], "Environment: none");
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "    claude mcp add --scope user nimbrel -- \"" + helper + "\""),
            l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "          \"command\": \"" + helper + "\""), l.end());
  // The JSON example: four spaces in, two more per level.
  EXPECT_NE(text.find("    {\n      \"mcpServers\": {\n        \"nimbrel\": {\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 5), " see.") << "no line feed at the end";
}

// The message speaks to the assistant of the app by what the user sees (a tray app called
// Nimbrel), names the menu's items by their titles, and gives both ways a page joins.
TEST(SetupInstructionsTest, NamesTheMenusItemsAndBothWaysToJoin) {
  const std::string text = SetupInstructions::text("/usr/bin/nimbrel-mcp");
  for (const std::string& named :
       {std::string("tray app"), std::string("paste the snippet (Nimbrel menu, ") +
                                     StatusMenu::kCopySnippetTitle + ")",
        std::string("click the Nimbrel bookmark on it (Nimbrel menu, ") +
            StatusMenu::kBookmarkTitle + ")"}) {
    EXPECT_NE(text.find(named), std::string::npos) << named;
  }
  // Names of things the app no longer shows, or other names for the same thing.
  for (const char* stale : {"menu bar", "connector", "(copy)", "Website connect"}) {
    EXPECT_EQ(text.find(stale), std::string::npos) << stale;
  }
}

TEST(SetupInstructionsTest, FallsBackToTheSiblingThenToTheBundlePath) {
  // The executable sits outside a bundle with the helper beside it (a development build).
  testing::TempDir dir;
  mkdir((dir / "out").c_str(), 0700);
  touch(dir / "out/nimbrel-mcp");
  Bundle dev = Bundle::locate(dir / "out/nimbrel");
  EXPECT_EQ(SetupInstructions::helperPath(dev), dir / "out/nimbrel-mcp");

  // No helper anywhere: the text still names the place inside the bundle.
  BundleFixture empty(false);
  EXPECT_EQ(SetupInstructions::helperPath(empty.bundle()), empty.root + "/bin/nimbrel-mcp");
  Bundle unknownExe = empty.bundle();
  // An empty executable path skips the sibling lookup, leaving the path inside the bundle as the
  // answer.
  unknownExe.executablePath.clear();
  EXPECT_EQ(SetupInstructions::helperPath(unknownExe), empty.root + "/bin/nimbrel-mcp");
  // The line feed in the searched string proves that nothing follows the path on its line.
  EXPECT_NE(SetupInstructions::clipboardText(empty.bundle())
                .find("Command: " + empty.root + "/bin/nimbrel-mcp\n"),
            std::string::npos);

  // Installed from the package: /usr/bin/nimbrel names /usr/bin/nimbrel-mcp.
  EXPECT_EQ(SetupInstructions::helperPath(Bundle::locate("/usr/bin/nimbrel")),
            "/usr/bin/nimbrel-mcp");
}

}  // namespace
}  // namespace nimbrel
