#include "core/page_commands.h"

#include "protocol/json_text.h"

namespace nimbrel {

namespace {

// `text` as a JavaScript string literal: a JSON string, with the two line separators JSON allows
// raw escaped as well. False when `text` is not valid UTF-8.
bool appendStringLiteral(std::string& out, std::string_view text) {
  std::string json;
  if (!json::appendString(json, text)) return false;
  for (size_t i = 0; i < json.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (json.compare(i, 2, "\xE2\x80") == 0 && i + 2 < json.size() &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return true;
}

}  // namespace

std::string navigationCode(const NavigateTo& to) {
  if (const auto* action = std::get_if<NavigateAction>(&to)) {
    const std::string_view step = *action == NavigateAction::back      ? "history.back()"
                                  : *action == NavigateAction::forward ? "history.forward()"
                                                                       : "location.reload()";
    return "setTimeout(function () { " + std::string(step) + "; }, 0); return {left: true};";
  }
  std::string url;
  if (!appendStringLiteral(url, std::get<std::string>(to))) return {};
  return "setTimeout(function () { location.href = " + url + "; }, 0); return {left: true, url: " +
         url + "};";
}

Result<PageCommand> fitToPage(PageCommand command, const PageInfo& target) {
  if (command.op == PageCommand::Op::eval || target.joined == kJoinedByExtension) return command;
  if (command.op == PageCommand::Op::screenshot) {
    return ProtocolError{ProtocolErrorCode::pageError, std::string(kScreenshotNeedsExtension)};
  }
  std::string code = navigationCode(command.to);
  if (code.empty()) {
    return ProtocolError{ProtocolErrorCode::internalFailure, "the address is not valid UTF-8"};
  }
  return PageCommand::eval(std::move(code));
}

}  // namespace nimbrel
