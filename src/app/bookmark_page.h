// The bookmark page: a local HTML file in the app folder with a link whose address is the
// connector bookmarklet, to drag to the browser's bookmarks bar, and a few lines on using it.
// The link, and so the bookmark dragged from it, is named with the day its page key was made:
// after a reset, the bar may hold an old "Nimbrel (2 Mar)" beside the new "Nimbrel (18 Dec)", and
// the page says which one is current.
//
// The page holds the page key (inside the link), so it is written for this user alone (mode
// 0600) and never served on the port; the browser opens it from disk. Plain functions, no Qt; any
// thread may use them.
#ifndef NIMBREL_APP_BOOKMARK_PAGE_H_
#define NIMBREL_APP_BOOKMARK_PAGE_H_

#include <ctime>
#include <string>
#include <string_view>

#include "protocol/protocol_error.h"

namespace nimbrel {

struct BookmarkPage {
  static constexpr std::string_view kFileName = "bookmark.html";
  static constexpr std::string_view kTitle = "Nimbrel bookmark";

  // The bookmark's name for a key made at `keyMade`: "Nimbrel (18 Dec)", the day in local time.
  static std::string name(std::time_t keyMade);

  // When the key in `keyFile` was made: the file's modification time (the key is written once
  // and only read afterwards); now when the file cannot be read.
  static std::time_t keyMadeAt(const std::string& keyFile);

  // The page for `key`, made at `keyMade`: its title, the link (text name(keyMade), address
  // ConnectorSnippet::bookmarklet(key)), the lines on using it, and which bookmark is the
  // current one. Every text is HTML-escaped.
  static std::string html(std::string_view key, std::time_t keyMade);

  // Writes html(key, keyMade) to `folder`/bookmark.html, replacing any earlier page at once (a
  // reader sees the old page or the new one, never a part), with mode 0600, and returns its path.
  // The folder must exist and be the user's own (AppFolder::check). Fails with internalFailure,
  // leaving no other file behind, when the page cannot be written.
  static Result<std::string> write(const std::string& folder, std::string_view key,
                                   std::time_t keyMade);

  // `text` with &, <, >, " and ' written as entities, for element text and quoted attributes.
  static std::string escape(std::string_view text);
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_BOOKMARK_PAGE_H_
