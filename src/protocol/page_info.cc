#include "protocol/page_info.h"

#include <boost/json.hpp>

#include "protocol/json_text.h"

namespace nimbrel {

bool PageInfo::appendJSON(std::string& out) const {
  const auto member = [&out](std::string_view key, const std::string& text) {
    out += key;
    return json::appendString(out, text);
  };
  if (!member("{\"id\":", id) || !member(",\"url\":", url) || !member(",\"title\":", title) ||
      !member(",\"userAgent\":", userAgent) || !member(",\"connected\":", connected)) {
    return false;
  }
  out += hidden ? ",\"hidden\":true}" : ",\"hidden\":false}";
  return true;
}

std::optional<PageInfo> PageInfo::fromJSON(const boost::json::value& v) {
  const auto* object = v.if_object();
  if (object == nullptr) return std::nullopt;
  PageInfo info;
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &info.id},           {"url", &info.url},
      {"title", &info.title},     {"userAgent", &info.userAgent},
      {"connected", &info.connected},
  };
  for (const auto& [key, field] : texts) {
    const auto* member = object->if_contains(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    *field = member->get_string();
  }
  const auto* hidden = object->if_contains("hidden");
  if (hidden == nullptr || !hidden->is_bool()) return std::nullopt;
  info.hidden = hidden->get_bool();
  return info;
}

}  // namespace nimbrel
