// The commands the hub carries to pages, and what a command becomes for the page it goes to.
//
// A page the browser extension joined takes every command: the extension can navigate its tab
// and take a picture of it. A page that joined by the snippet or the bookmark runs code and
// nothing else. Pure values and functions.
#ifndef NIMBREL_CORE_PAGE_COMMANDS_H_
#define NIMBREL_CORE_PAGE_COMMANDS_H_

#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/page_info.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

struct PageCommand {
  enum class Op { eval, navigate, screenshot };
  Op op = Op::eval;
  std::string code;  // eval: the code the page runs
  NavigateTo to;     // navigate: where the tab goes

  static PageCommand eval(std::string code) { return {Op::eval, std::move(code), {}}; }
  static PageCommand navigate(NavigateTo to) { return {Op::navigate, {}, std::move(to)}; }
  static PageCommand screenshot() { return {Op::screenshot, {}, {}}; }

  bool operator==(const PageCommand&) const = default;
};

// What a screenshot of a page that no extension joined fails with, at once.
inline constexpr std::string_view kScreenshotNeedsExtension =
    "screenshots need the Nimbrel browser extension: this page joined by the snippet or the "
    "bookmark, which cannot take a picture of its tab. Join the tab with the extension's toolbar "
    "button, then try again.";

// `command` as page `target` can carry it out: unchanged for a page the extension joined, and for
// an eval. For any other page a navigation becomes the eval of navigationCode(), and a screenshot
// fails with pageError kScreenshotNeedsExtension.
Result<PageCommand> fitToPage(PageCommand command, const PageInfo& target);

// The body of a function that navigates the page it runs in, after it has returned: to an address
// it returns {left: true, url: URL}, for a step {left: true}, so that the page answers its command
// before it leaves. The address is one JSON string literal (with U+2028 and U+2029 escaped too,
// for engines that end a line at them), so no text in it can change what the code does. Empty
// when the address is not valid UTF-8.
std::string navigationCode(const NavigateTo& to);

}  // namespace nimbrel

#endif  // NIMBREL_CORE_PAGE_COMMANDS_H_
