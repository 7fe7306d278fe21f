#include "app/bookmark_page.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "browser/connector/connector_snippet.h"
#include "core/page_key.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

// What a browser does to the link's href before it runs it: the HTML entities, then the
// percent-encoding of the address.
std::string decodeHref(const std::string& page) {
  const std::string open = "<a class=\"bookmark\" href=\"";
  const size_t start = page.find(open);
  // The bracketed texts returned here and below take the place of the code, so the caller's
  // comparison fails and its output shows which part of the link was wrong.
  if (start == std::string::npos) return "<no link>";
  const size_t from = start + open.size();
  // The value ends at the first double quote, as it does for a browser. A raw quote coming from
  // the key would cut the code short here and fail the comparison.
  const std::string attribute = page.substr(from, page.find('"', from) - from);
  std::string text;
  static const std::map<std::string, char> entities = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  // Decoded text is not looked at again: &amp;lt; becomes &lt; and not <. An & that begins none of
  // the five entities is copied as it is.
  for (size_t i = 0; i < attribute.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      if (attribute.compare(i, entity.size(), entity) == 0) {
        text += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) text += attribute[i++];
  }
  const std::string scheme = "javascript:";
  if (!text.starts_with(scheme)) return "<not a javascript: address>";
  std::string code;
  for (size_t i = scheme.size(); i < text.size(); ++i) {
    // With two characters after it, a % is read as a hex byte: %22 gives 0x22, the double quote,
    // and i skips both digits. A % nearer the end is copied. Two characters that are not hex make
    // stoi throw, which fails the test.
    if (text[i] == '%' && i + 2 < text.size()) {
      code += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      code += text[i];
    }
  }
  return code;
}

// Each file of `folder` with its contents and change time.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    stat((folder + "/" + name).c_str(), &info);
    files[name] = testing::fileText(folder + "/" + name) + "|" +
                  std::to_string(info.st_ctim.tv_sec) +
                  "." + std::to_string(info.st_ctim.tv_nsec);
  }
  closedir(dir);
  return files;
}

// A time on this machine's local day `day` of `month` (1 to 12) in `year`, at `hour`.
std::time_t localTime(int year, int month, int day, int hour) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

TEST(BookmarkPageTest, TheLinkRunsTheBookmarkCodeForTheKeyAndTheTextsAreEscaped) {
  const std::time_t made = localTime(2026, 12, 18, 12);
  // A key as the app makes them, and one with every character HTML gives a meaning to.
  for (const std::string& key : {randomBase64URL(PageKey::kRandomBytes),
                                std::string("k\"'<>&</a><script>x</script>")}) {
    const std::string page = BookmarkPage::html(key, made);
    EXPECT_EQ(decodeHref(page), ConnectorSnippet::bookmarkText(key)) << key;
    EXPECT_NE(page.find("<title>Nimbrel bookmark</title>"), std::string::npos);
    EXPECT_NE(page.find("\">Nimbrel (18 Dec)</a>"), std::string::npos)
        << "the link, and the bookmark dragged from it, names the key's day";
    EXPECT_EQ(page.find("<script"), std::string::npos) << "no element comes from the key";
    EXPECT_EQ(page.find("</a>"), page.rfind("</a>")) << "one link, ended once";
  }
  const std::string page = BookmarkPage::html("key", made);
  for (const char* line : {"Drag the link above to the bookmarks bar", "Ctrl+Shift+B",
                           "View &gt; Toolbars &gt; Bookmarks Toolbar", "on any page",
                           "&quot;Nimbrel (18 Dec)&quot; is the current bookmark",
                           "Delete any other Nimbrel bookmark", "do not share it",
                           "&quot;Reset Page Key...&quot;"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(BookmarkPage::escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
}

// Bookmarks of two keys read apart: the name is the local day the key was made, in English
// whatever the locale.
TEST(BookmarkPageTest, TheNameIsTheDayTheKeyWasMade) {
  const struct {
    std::time_t made;
    const char* name;
  } cases[] = {
      {localTime(2026, 12, 18, 12), "Nimbrel (18 Dec)"},
      {localTime(2026, 12, 18, 0), "Nimbrel (18 Dec)"},
      {localTime(2026, 12, 18, 23), "Nimbrel (18 Dec)"},
      {localTime(2027, 1, 1, 0), "Nimbrel (1 Jan)"},
      {localTime(2026, 5, 9, 8), "Nimbrel (9 May)"},
  };
  for (const auto& c : cases) EXPECT_EQ(BookmarkPage::name(c.made), c.name) << c.made;

  // The day the key file was last written, or today without one.
  nimbrel::testing::TempDir home;
  const std::string keyFile = home / "page-key";
  std::ofstream(keyFile) << "key\n";
  const timeval times[2] = {{cases[4].made, 0}, {cases[4].made, 0}};
  ASSERT_EQ(utimes(keyFile.c_str(), times), 0);
  EXPECT_EQ(BookmarkPage::keyMadeAt(keyFile), cases[4].made);
  const std::time_t before = std::time(nullptr);
  const std::time_t missing = BookmarkPage::keyMadeAt(home / "none");
  EXPECT_GE(missing, before);
  EXPECT_LE(missing, std::time(nullptr));
}

TEST(BookmarkPageTest, WritesOnlyItsOwnFileForTheUserAloneAndReplacesItWhole) {
  nimbrel::testing::TempDir home;
  const std::string folder = home / "Nimbrel";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string firstKey = randomBase64URL(PageKey::kRandomBytes);
  std::ofstream(folder + "/page-key") << firstKey << "\n";
  std::ofstream(folder + "/notes") << "left alone";
  const std::map<std::string, std::string> before = snapshot(folder);

  // A permissive umask must not widen the page's mode.
  const mode_t previous = umask(0);
  Result<std::string> written = BookmarkPage::write(folder, firstKey, std::time(nullptr));
  umask(previous);
  ASSERT_TRUE(written.ok()) << written.error().rendered();
  EXPECT_EQ(written.value(), folder + "/bookmark.html");
  struct stat info {};
  ASSERT_EQ(stat(written.value().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(decodeHref(testing::fileText(written.value())),
            ConnectorSnippet::bookmarkText(firstKey));

  std::map<std::string, std::string> after = snapshot(folder);
  ASSERT_EQ(after.erase("bookmark.html"), 1u);
  EXPECT_EQ(after, before) << "no other file is made, changed or left behind";

  // A new key: the page is written again in place, a new file rather than the old one changed.
  ino_t firstInode = info.st_ino;
  const std::string secondKey = randomBase64URL(PageKey::kRandomBytes);
  ASSERT_TRUE(BookmarkPage::write(folder, secondKey, std::time(nullptr)).ok());
  ASSERT_EQ(stat(written.value().c_str(), &info), 0);
  EXPECT_NE(info.st_ino, firstInode);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(decodeHref(testing::fileText(written.value())),
            ConnectorSnippet::bookmarkText(secondKey));
  after = snapshot(folder);
  after.erase("bookmark.html");
  EXPECT_EQ(after, before);
}

TEST(BookmarkPageTest, AFolderThatCannotHoldThePageFailsAndLeavesNothing) {
  nimbrel::testing::TempDir home;
  std::ofstream(home / "file") << "x";
  const std::string open = home / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);  // others may swap its files
  struct Row {
    std::string folder;
    std::string reason;  // in the error's message
  };
  const Row rows[] = {
      {home / "missing", "No such file or directory"},
      {home / "file", "is not a folder"},
      {open, "may be written by other users"},
  };
  for (const Row& row : rows) {
    Result<std::string> written = BookmarkPage::write(row.folder, "key", std::time(nullptr));
    ASSERT_FALSE(written.ok()) << row.folder;
    EXPECT_EQ(written.error().code, ProtocolErrorCode::internalFailure);
    EXPECT_TRUE(written.error().message.starts_with("cannot write the bookmark page " +
                                                    row.folder + "/bookmark.html: "))
        << written.error().message;
    EXPECT_NE(written.error().message.find(row.reason), std::string::npos)
        << written.error().message;
  }
  EXPECT_EQ(snapshot(open).size(), 0u) << "nothing written into a folder others may change";
}

}  // namespace
}  // namespace nimbrel
