#include "app/extension_setup.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "app/local_page.h"
#include "core/page_key.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

// The extension reads a pasted code with this pattern (extension/background.js): a code the app
// makes for one of its keys must pass it, and nothing may be added around the key.
TEST(ExtensionSetupTest, APairingCodeIsWhatTheExtensionReads) {
  const std::regex extensionReads(R"(^\s*nimbrel-pair:([A-Za-z0-9_-]{20,200})\s*$)");
  for (int i = 0; i < 8; ++i) {
    const std::string key = randomBase64URL(PageKey::kRandomBytes);
    std::smatch found;
    const std::string code = ExtensionSetup::pairingCode(key);
    ASSERT_TRUE(std::regex_match(code, found, extensionReads)) << code;
    EXPECT_EQ(found[1].str(), key);
  }
}

// The page names the three places the user picks in a file dialog, written so that the browser
// shows them as they are: a path with HTML's own characters starts no element.
TEST(ExtensionSetupTest, ThePageNamesTheFilesItWasGivenEscaped) {
  const std::string plain = "/usr/share/nimbrel/extension";
  const std::string awkward = "/home/ann/R&D <tools>/\"x\"/extension";
  for (const std::string& folder : {plain, awkward}) {
    const ExtensionSetup::Files files = ExtensionSetup::Files::in(folder);
    const std::string page = ExtensionSetup::html(files);
    for (const std::string& path :
         {files.chromium, files.xpi, files.firefox + "/manifest.json"}) {
      EXPECT_NE(page.find("<code>" + LocalPage::escape(path) + "</code>"), std::string::npos)
          << path;
    }
    EXPECT_EQ(page.find("<tools>"), std::string::npos);
    EXPECT_EQ(page.find("R&D"), std::string::npos);
    // Nothing runs or loads: the drawings are inline and the page opens from disk.
    for (const char* absent : {"<script", "<img", "<link", " src=", " href=", "nimbrel-pair:"}) {
      EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    }
    EXPECT_NE(page.find("<title>Set up the Nimbrel extension</title>"), std::string::npos);
  }
}

// Where the extension is found: in the bundle as installed, else beside the bundle as a build
// tree stages it, else where the package puts it. A folder without the Chromium manifest does
// not count.
TEST(ExtensionSetupTest, TheExtensionIsFoundInTheBundleElseInTheBuildTree) {
  struct Case {
    const char* name;
    std::vector<std::string> manifests;  // made below the temporary folder
    std::vector<std::string> folders;    // made empty
    std::string found;                   // below the temporary folder; absolute when it starts "/"
  };
  const Case cases[] = {
      {"installed",
       {"share/nimbrel/extension/chromium/manifest.json"},
       {},
       "share/nimbrel/extension"},
      {"build tree", {"../extension/chromium/manifest.json"}, {}, "../extension"},
      {"both: the bundle's own",
       {"share/nimbrel/extension/chromium/manifest.json", "../extension/chromium/manifest.json"},
       {},
       "share/nimbrel/extension"},
      {"an empty folder in the bundle",
       {"../extension/chromium/manifest.json"},
       {"share/nimbrel/extension/chromium"},
       "../extension"},
      {"none", {}, {"share/nimbrel/extension"}, "/usr/share/nimbrel/extension"},
  };
  for (const Case& c : cases) {
    nimbrel::testing::TempDir dir;
    const std::string root = dir / "build/bundle";
    std::filesystem::create_directories(root + "/bin");
    for (const std::string& folder : c.folders) {
      std::filesystem::create_directories(root + "/" + folder);
    }
    for (const std::string& manifest : c.manifests) {
      const std::filesystem::path path = root + "/" + manifest;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "{}";
    }
    const std::string expected =
        c.found.starts_with("/")
            ? c.found
            : std::filesystem::path(root + "/" + c.found).lexically_normal().string();
    EXPECT_EQ(ExtensionSetup::folder(Bundle::locate(root + "/bin/nimbrel")), expected) << c.name;
  }
}

TEST(ExtensionSetupTest, WritesThePageForTheUserAloneOrSaysWhyNot) {
  nimbrel::testing::TempDir home;
  const std::string folder = home / "Nimbrel";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const ExtensionSetup::Files files = ExtensionSetup::Files::in("/opt/nimbrel/extension");
  const mode_t previous = umask(0);
  Result<std::string> written = ExtensionSetup::write(folder, files);
  umask(previous);
  ASSERT_TRUE(written.ok()) << written.error().rendered();
  EXPECT_EQ(written.value(), folder + "/extension.html");
  struct stat info {};
  ASSERT_EQ(stat(written.value().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::fileText(written.value()), ExtensionSetup::html(files));

  Result<std::string> refused = ExtensionSetup::write(home / "missing", files);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("cannot write the extension setup page " +
                                                  (home / "missing/extension.html") + ": "))
      << refused.error().message;
}

}  // namespace
}  // namespace nimbrel
