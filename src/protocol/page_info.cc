/*
 * Converts a page record to and from JSON text. Writing appends straight to the caller's string;
 * reading first notes the raw value of each known member and decodes only after the whole object
 * has parsed, which is how the last of several equal names wins.
 */
#include "protocol/page_info.h"

#include <iterator>

#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace nimbrel {

// On false, `out` keeps what was already added, at least the key of the failing member, so the
// caller must drop or truncate it.
bool PageInfo::appendJSON(std::string& out) const {
  const auto member = [&out](std::string_view key, const std::string& text) {
    out += key;
    return json::appendString(out, text);
  };
  if (!member("{\"id\":", id) || !member(",\"url\":", url) || !member(",\"title\":", title) ||
      !member(",\"userAgent\":", userAgent) || !member(",\"connected\":", connected)) {
    return false;
  }
  out += hidden ? ",\"hidden\":true" : ",\"hidden\":false";
  if (!joined.empty() && !member(",\"joined\":", joined)) return false;
  out += '}';
  return true;
}

std::optional<PageInfo> PageInfo::fromJSON(std::string_view text) {
  PageInfo info;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &info.id},           {"url", &info.url},
      {"title", &info.title},     {"userAgent", &info.userAgent},
      {"connected", &info.connected},
  };
  std::optional<std::string_view> found[std::size(texts)], hidden, joined;
  json::ObjectReader reader(text);
  json::Member member;
  while (reader.next(member)) {
    for (size_t i = 0; i < std::size(texts); ++i) {
      if (member.name == texts[i].first) found[i] = member.value;
    }
    if (member.name == "hidden") hidden = member.value;
    if (member.name == "joined") joined = member.value;
  }
  // The loop ends both at the object's end and on a syntax error; only the status tells them
  // apart.
  if (!reader.status().ok()) return std::nullopt;
  for (size_t i = 0; i < std::size(texts); ++i) {
    std::optional<std::string> value = found[i] ? json::stringValue(*found[i]) : std::nullopt;
    if (!value) return std::nullopt;
    *texts[i].second = std::move(*value);
  }
  // An empty optional differs from both literals, so this also rejects an object without "hidden".
  if (hidden != "true" && hidden != "false") return std::nullopt;
  info.hidden = hidden == "true";
  if (joined) {
    std::optional<std::string> value = json::stringValue(*joined);
    if (!value) return std::nullopt;
    info.joined = std::move(*value);
  }
  return info;
}

}  // namespace nimbrel
