// One connected browser page, as the application lists it. A plain value.
#ifndef NIMBREL_PROTOCOL_PAGE_INFO_H_
#define NIMBREL_PROTOCOL_PAGE_INFO_H_

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// `joined` of a page the browser extension joined: such a page's address is the extension's word.
inline constexpr std::string_view kJoinedByExtension = "extension";

struct PageInfo {
  std::string id;         // chosen by the connector in the page; unique among connected pages
  std::string url;        // the page's address as it reported it
  std::string title;      // the page's title as reported
  std::string userAgent;  // the browser's user-agent text as reported
  std::string connected;  // when the current connection was accepted, "YYYY-MM-DDThh:mm:ssZ"
  bool hidden = false;    // whether the page's document is hidden
  // How the page joined, as the app settled it: "snippet", "bookmark" or "extension" (the
  // browser extension); empty for a program's page, or in the list of an app made before.
  std::string joined;

  // A copy with only `hidden` replaced.
  PageInfo with(bool hiddenValue) const {
    PageInfo copy = *this;
    copy.hidden = hiddenValue;
    return copy;
  }

  // Appends the JSON object: the members in field order, no whitespace, "joined" only when it is
  // not empty (so a program's page is written as before it existed). False on invalid UTF-8.
  bool appendJSON(std::string& out) const;

  // Reads the text of a JSON object that holds the first six members with their types, and
  // "joined" as a string when it is there (an app made before writes none); other members are
  // ignored, and a later member of the same name wins.
  static std::optional<PageInfo> fromJSON(std::string_view text);

  bool operator==(const PageInfo&) const = default;
};

}  // namespace nimbrel

#endif  // NIMBREL_PROTOCOL_PAGE_INFO_H_
