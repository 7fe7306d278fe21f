#include "app/bookmark_page.h"

#include <sys/stat.h>

#include "app/local_page.h"
#include "browser/connector/connector_snippet.h"

namespace nimbrel {

namespace {

// "18 Dec": the day of `when` in local time, with English month names whatever the locale (the
// page around it is English too).
std::string day(std::time_t when) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  if (!localtime_r(&when, &local)) return "?";
  return std::to_string(local.tm_mday) + " " + kMonths[local.tm_mon % 12];
}

}  // namespace

std::string BookmarkPage::escape(std::string_view text) { return LocalPage::escape(text); }

std::string BookmarkPage::name(std::time_t keyMade) { return "Nimbrel (" + day(keyMade) + ")"; }

std::time_t BookmarkPage::keyMadeAt(const std::string& keyFile) {
  struct stat info {};
  if (::stat(keyFile.c_str(), &info) != 0) return std::time(nullptr);
  return info.st_mtime;
}

std::string BookmarkPage::html(std::string_view key, std::time_t keyMade) {
  const std::string bookmark = name(keyMade);
  std::string page =
      LocalPage::opening(kTitle, "40em",
      "a.bookmark { display: inline-block; padding: .5em 1.2em; border-radius: .5em; "
      "background: #2355c8; color: #fff; font-weight: 600; text-decoration: none; "
      "cursor: grab; }\n"
      ".warning { color: #8a3a00; }\n") +
      "<p><a class=\"bookmark\" href=\"" + escape(ConnectorSnippet::bookmarklet(key)) +
      "\">" + escape(bookmark) + "</a></p>\n"
      "<ol>\n"
      "<li>" + escape("Drag the link above to the bookmarks bar. Chromium: Ctrl+Shift+B shows the "
                      "bar. Firefox: View > Toolbars > Bookmarks Toolbar.") + "</li>\n"
      "<li>" + escape("Click the bookmark on any page to connect that page to Nimbrel. After a "
                      "reload, click it again.") + "</li>\n"
      "</ol>\n"
      "<p class=\"current\">" +
      escape("\"" + bookmark + "\" is the current bookmark: it holds the page key made on " +
             day(keyMade) + ". Delete any other Nimbrel bookmark from the bookmarks bar: an "
             "older one stopped working when the page key was reset.") +
      "</p>\n"
      "<p class=\"warning\">" +
      escape("The bookmark holds your page key: do not share it. After \"Reset Page Key...\" in "
             "the Nimbrel menu, the bookmark stops working; drag a new one from \"Connect with a "
             "Bookmark...\" and delete the old one.") +
      "</p>\n"
      "</body>\n"
      "</html>\n";
  return page;
}

Result<std::string> BookmarkPage::write(const std::string& folder, std::string_view key,
                                        std::time_t keyMade) {
  return LocalPage::write(folder, kFileName, html(key, keyMade), "bookmark page");
}

}  // namespace nimbrel
