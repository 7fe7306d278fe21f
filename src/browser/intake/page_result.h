// Reading what a page sends about a command or its visibility, shared by result posts and
// WebSocket messages.
//
// A result's value is taken as the exact text the page wrote, checked to be one well-formed JSON
// value, and passed on unchanged: numbers keep every digit and strings every escape.
#ifndef NIMBREL_BROWSER_INTAKE_PAGE_RESULT_H_
#define NIMBREL_BROWSER_INTAKE_PAGE_RESULT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/http/request_origin.h"
#include "core/page_hub.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace nimbrel {

// The members of a page's message that the app uses; the others are checked and ignored.
// Views into the message text.
struct PageMessage {
  std::optional<std::string> type;       // "result" or "visibility" on the WebSocket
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
  std::optional<bool> hidden;            // "hidden" when it is a boolean
  // Why the message is not one well-formed JSON object; the members read before the fault
  // are filled in.
  std::optional<json::ReadFailure> failure;
};

// Reads one message. Never fails: a text that cannot be read whole says so in `failure`. A text
// `known` to be valid UTF-8 (a WebSocket text message, which Beast has checked) has its JSON
// checked, not its UTF-8 again.
PageMessage readPageMessage(std::string_view text, utf8::Known known = utf8::Known::unchecked);

// Ends the command of a result for `message.commandID` in the hub, if it still waits: with the
// value text (null when missing) when "ok" is true, the page's error otherwise, and a
// page_error that says why when the message could not be read whole. The value goes to the hub as
// a view into the message's text, which must stay alive during the call: it is not copied.
void deliverPageResult(PageHub& hub, const PageMessage& message);

// Takes the body of a visibility post, {"id":..., "hidden":...}, from a request from `source`:
// records it when the page is registered and the request may speak for it.
void takeVisibilityPost(PageHub& hub, const RequestSource& source, std::string_view body);

// Messages at least this long are read away from the listener's loop (ListenerLoop::readAway),
// so that
// one page's large result does not hold up the commands and results of the others.
constexpr size_t kReadAwayBytes = 64 * 1024;

// The same for a long string value, which is only looked through for bytes to escape, many times
// faster than a result is read: one under this size takes about as long as a result of
// kReadAwayBytes (a tenth of a millisecond or two), and less than handing it to another thread and
// back costs the app.
constexpr size_t kReadAwayStringBytes = 1024 * 1024;

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_INTAKE_PAGE_RESULT_H_
