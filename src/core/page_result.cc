/*
 * Turns a page's JSON answer into a success flag, an optional value text and an optional error,
 * and passes them to the hub in one call, even when members are missing or mistyped.
 */
#include "core/page_result.h"

#include <optional>

#include <boost/json.hpp>

#include "protocol/json_text.h"

namespace nimbrel {

void deliverPageResult(PageHub& hub, const std::string& commandID, const boost::json::object& body,
                       size_t sizeHint) {
  const boost::json::value* okMember = body.if_contains("ok");
  const bool ok = okMember && okMember->is_bool() && okMember->get_bool();
  std::optional<std::string> valueJSON;
  if (ok) {
    const boost::json::value* member = body.if_contains("value");
    std::string text;
    text.reserve(sizeHint);  // the value is written back at about its posted size
    // If writing fails, valueJSON stays unset while ok remains true.
    if (json::appendCompact(text, member ? *member : boost::json::value(nullptr))) {
      valueJSON = std::move(text);
    }
  }
  std::optional<std::string> error;
  // Read whatever "ok" says, so a successful result can carry an error text too.
  if (const boost::json::value* member = body.if_contains("error"); member && member->is_string()) {
    error = std::string(member->get_string());
  }
  hub.deliver(commandID, ok, std::move(valueJSON), std::move(error));
}

}  // namespace nimbrel
