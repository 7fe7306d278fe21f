// The bookmark page: a local HTML file in the app folder with a link whose address is the
// connector bookmarklet, to drag to the browser's bookmarks bar, and a few lines on using it.
//
// The page holds the page key (inside the link), so it is written for this user alone (mode
// 0600) and never served on the port; the browser opens it from disk. Plain functions, no Qt; any
// thread may use them.
#ifndef NIMBREL_APP_BOOKMARK_PAGE_H_
#define NIMBREL_APP_BOOKMARK_PAGE_H_

#include <string>
#include <string_view>

#include "protocol/protocol_error.h"

namespace nimbrel {

struct BookmarkPage {
  static constexpr std::string_view kFileName = "bookmark.html";
  static constexpr std::string_view kTitle = "Nimbrel bookmark";

  // The page for `key`: its title, the link (text "Nimbrel", address
  // ConnectorSnippet::bookmarklet(key)) and the lines on using it. Every text is HTML-escaped.
  static std::string html(std::string_view key);

  // Writes html(key) to `folder`/bookmark.html, replacing any earlier page at once (a reader
  // sees the old page or the new one, never a part), with mode 0600, and returns its path. The
  // folder must exist and be the user's own (AppFolder::check). Fails with internalFailure,
  // leaving no other file behind, when the page cannot be written.
  static Result<std::string> write(const std::string& folder, std::string_view key);

  // `text` with &, <, >, " and ' written as entities, for element text and quoted attributes.
  static std::string escape(std::string_view text);
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_BOOKMARK_PAGE_H_
