// A local HTML page the app writes into its folder and hands to the browser as a file:// address
// (the bookmark page, the extension's setup page). Such a page is never served on the port: the
// browser opens it from disk. Plain functions, no Qt; any thread may use them.
#ifndef NIMBREL_APP_LOCAL_PAGE_H_
#define NIMBREL_APP_LOCAL_PAGE_H_

#include <string>
#include <string_view>

#include "protocol/protocol_error.h"

namespace nimbrel::LocalPage {

// `text` with &, <, >, " and ' written as entities, for element text and quoted attributes.
std::string escape(std::string_view text);

// A page's opening, up to and with its <h1>: the head, with a policy under which nothing loads
// from anywhere and nothing runs, `title` (escaped here) and the shared body style at most
// `width` wide followed by the page's own `style` rules; then the body and the heading.
std::string opening(std::string_view title, std::string_view width, std::string_view style);

// Writes `html` to `folder`/`fileName`, replacing any earlier file at once (a reader sees the old
// page or the new one, never a part), with mode 0600, and returns its path. The folder must exist
// and be the user's own (AppFolder::check). Fails with internalFailure ("cannot write the
// <what> <path>: <reason>"), leaving no other file behind, when the page cannot be written.
Result<std::string> write(const std::string& folder, std::string_view fileName,
                          std::string_view html, std::string_view what);

}  // namespace nimbrel::LocalPage

#endif  // NIMBREL_APP_LOCAL_PAGE_H_
