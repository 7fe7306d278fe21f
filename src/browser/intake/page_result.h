// Reading what a page sends about a command or its visibility, for result posts and WebSocket
// messages alike (see browser/intake/result_intake.h).
//
// A result's value is taken as the exact text the page wrote, checked to be one well-formed JSON
// value, and passed on unchanged: numbers keep every digit and strings every escape.
#ifndef NIMBREL_BROWSER_INTAKE_PAGE_RESULT_H_
#define NIMBREL_BROWSER_INTAKE_PAGE_RESULT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/page_hub.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace nimbrel {

// The members of a page's message that the app uses; the others are checked and ignored.
// Views into the message text.
struct PageMessage {
  std::optional<std::string> type;       // "result", "visibility" or "location" on the WebSocket
  std::optional<std::string> commandID;  // "cmdId"
  bool ok = false;                       // "ok" counts only as the boolean true
  // "string", as the boolean true: on the WebSocket, the value follows as a message of its own,
  // the string itself
  bool string = false;
  // "length" of such a result: the string's length in UTF-16 units, which its message has at
  // least as many bytes as; 0 when missing or not a whole number
  size_t length = 0;
  std::optional<std::string_view> value; // "value", its text exactly as written
  std::optional<std::string> error;      // "error" when it is a string
  std::optional<std::string> pageID;     // "id" of a visibility post
  // "url" and "title" of a location message: where a tab joined by the extension is now
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<bool> hidden;            // "hidden" when it is a boolean
  // Why the message is not one well-formed JSON object; the members read before the fault
  // are filled in.
  Status read;
};

// Reads one message. Never fails: a text that cannot be read whole says so in `read`. A text
// `known` to be valid UTF-8 (a WebSocket text message, which Beast has checked) has its JSON
// checked, not its UTF-8 again.
PageMessage readPageMessage(std::string_view text, utf8::Known known = utf8::Known::unchecked);

// How a result ends its command: with the value text (null when missing) when "ok" is true, the
// page's error otherwise, and a page error that says why when the message could not be read
// whole. The value is a view into the message's text, which must outlive it.
PageHub::OutcomeView resultOutcome(const PageMessage& message);

// How a long string value, sent as itself after its result's head, ends its command: as the
// string `text` (valid UTF-8), unless its JSON text would be too large for a result. A view into
// `text`.
PageHub::OutcomeView stringOutcome(std::string_view text);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_INTAKE_PAGE_RESULT_H_
