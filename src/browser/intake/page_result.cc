#include "browser/intake/page_result.h"

#include <charconv>

#include "browser/base/limits.h"
#include "protocol/json_text.h"

namespace nimbrel {

PageMessage readPageMessage(std::string_view text, utf8::Known known) {
  PageMessage message;
  json::ObjectReader reader(text, json::kMaxDepth, known);
  json::Member member;
  while (reader.next(member)) {
    const std::string& name = member.name;
    if (name == "value") {
      message.value = member.value;
    } else if (name == "ok") {
      message.ok = member.value == "true";
    } else if (name == "string") {
      message.string = member.value == "true";
    } else if (name == "length") {
      const std::string_view digits = member.value;
      size_t length = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
      message.length = ec == std::errc() && end == digits.data() + digits.size() ? length : 0;
    } else if (name == "hidden") {
      if (member.value == "true" || member.value == "false") {
        message.hidden = member.value == "true";
      } else {
        message.hidden.reset();
      }
    } else if (name == "type" || name == "cmdId" || name == "error" || name == "id" ||
               name == "url" || name == "title") {
      // A later member of the same name wins, as in JavaScript's JSON.parse.
      std::optional<std::string> text = json::stringValue(member.value);
      if (name == "type") message.type = std::move(text);
      if (name == "cmdId") message.commandID = std::move(text);
      if (name == "error") message.error = std::move(text);
      if (name == "id") message.pageID = std::move(text);
      if (name == "url") message.url = std::move(text);
      if (name == "title") message.title = std::move(text);
    }
  }
  message.read = reader.status();
  return message;
}

PageHub::OutcomeView stringOutcome(std::string_view text) {
  // Counted only for a string long enough to pass the limit once escaped: a byte grows to six
  // at most (\u001f).
  if (text.size() > (kMaxValueJSONBytes - 2) / 6 &&
      json::stringTextSize(text) > kMaxValueJSONBytes) {
    return PageHub::pageError(std::string(kResultTooLarge));
  }
  return PageHub::ValueView{text, /*isString=*/true};
}

PageHub::OutcomeView resultOutcome(const PageMessage& message) {
  if (!message.read.ok()) {
    return PageHub::pageError("The page's result could not be read: " +
                              message.read.error().message);
  }
  if (message.ok) return PageHub::ValueView{message.value.value_or("null")};
  return PageHub::pageError(message.error.value_or("The page reported an error without a message"));
}

}  // namespace nimbrel
