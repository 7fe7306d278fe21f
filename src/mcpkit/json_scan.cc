/*
 * Finds the raw text of a broken line's id, then decodes it as a string or a number.
 */
#include "mcpkit/json_scan.h"

#include "protocol/json_reader.h"
#include "protocol/json_salvage.h"

namespace nimbrel::JSONScan {

std::optional<JSONValue> topLevelId(std::string_view text) {
  const std::optional<std::string_view> id = json::salvageMember(text, "id");
  if (!id) return std::nullopt;
  // Anything unquoted is tried as a number, so true, null and objects end as nothing.
  if (id->front() != '"') return JSONValue::number(*id);
  std::optional<std::string> string = json::stringValue(*id);
  return string ? std::optional<JSONValue>(JSONValue(std::move(*string))) : std::nullopt;
}

}  // namespace nimbrel::JSONScan
