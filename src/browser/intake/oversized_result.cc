#include "browser/intake/oversized_result.h"

#include "protocol/json_reader.h"
#include "protocol/json_salvage.h"

namespace nimbrel {
namespace {

constexpr size_t kMaxIDBytes = 256;

}  // namespace

std::optional<std::string> leadingCommandID(std::string_view prefix) {
  const std::optional<std::string_view> token = json::salvageMember(prefix, "cmdId");
  if (!token || token->front() != '"' || token->size() > kMaxIDBytes + 2) return std::nullopt;
  std::optional<std::string> id = json::stringValue(*token);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace nimbrel
