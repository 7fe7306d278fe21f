#include "browser/intake/oversized_result.h"

#include "protocol/json_reader.h"

namespace nimbrel {
namespace {

constexpr size_t kMaxIDBytes = 256;

}  // namespace

std::optional<std::string> leadingCommandID(std::string_view prefix) {
  constexpr std::string_view kKey = "\"cmdId\"";
  size_t at = prefix.find(kKey);
  // A key inside a string value would have its quotes escaped.
  if (at == std::string_view::npos || (at > 0 && prefix[at - 1] == '\\')) return std::nullopt;
  at = json::spaceEnd(prefix, at + kKey.size());
  if (at >= prefix.size() || prefix[at] != ':') return std::nullopt;
  at = json::spaceEnd(prefix, at + 1);
  if (at >= prefix.size() || prefix[at] != '"') return std::nullopt;
  const size_t start = at + 1;
  const size_t end = prefix.find('"', start);
  if (end == std::string_view::npos || end - start > kMaxIDBytes) return std::nullopt;
  std::string_view id = prefix.substr(start, end - start);
  if (id.empty() || id.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

void endUnreadableResult(PageHub& hub, std::string_view prefix, std::string_view error,
                         const std::function<bool(const std::string& commandID)>& mayAnswer) {
  std::optional<std::string> commandID = leadingCommandID(prefix.substr(0, kResultPrefixBytes));
  if (!commandID || !hub.isPending(*commandID) || !mayAnswer(*commandID)) return;
  hub.deliver(*commandID, PageHub::pageError(std::string(error)));
}

}  // namespace nimbrel
