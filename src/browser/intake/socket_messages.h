// What a welcomed page sends on its WebSocket, taken for the hub: {"type":"result", ...} (the
// members of a result post), {"type":"visibility","hidden":...} and {"type":"bye"}. A socket
// speaks only for the page it welcomed, and a result only for a command that went down that
// same connection (see Admission::mayAnswerOnSocket).
//
// A long string value comes as two messages: a result with "ok":true and "string":true and no
// value, then the string itself as the next text message, which the app writes as JSON text
// exactly as the page's JSON.stringify would have (the page is spared that writing). The head's
// "length" (the string's length in UTF-16 units) tells the session how much is sure to come.
#ifndef NIMBREL_BROWSER_INTAKE_SOCKET_MESSAGES_H_
#define NIMBREL_BROWSER_INTAKE_SOCKET_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "browser/base/listener_loop.h"
#include "core/page_hub.h"

namespace nimbrel {

// What the session does after a message.
struct SocketMessageOutcome {
  bool bye = false;  // the page's goodbye, which the session acts on itself
  std::optional<std::string> stringFor;  // the next message is this command's string value
  size_t stringBytes = 0;  // which the page said has at least this many bytes
};

// Acts on one text message of the page `pageID` on its connection `connection`: the string
// value of command `stringFor`, when it is set, else a message of its own. Any thread.
SocketMessageOutcome takeSocketMessage(PageHub& hub, const std::string& pageID,
                                       int64_t connection, std::string_view text,
                                       const std::optional<std::string>& stringFor);

// Acts on `text` as takeSocketMessage() does, on one of `loop`'s readers (ListenerLoop::readAway);
// `owner` keeps `text` alive until then. Then runs `then` with the outcome on `loop`, unless
// `owner` is gone by that time.
void takeSocketMessageAway(std::shared_ptr<PageHub> hub, std::string pageID, int64_t connection,
                           std::string_view text, std::optional<std::string> stringFor,
                           std::shared_ptr<const void> owner, ListenerLoop& loop,
                           std::function<void(SocketMessageOutcome)> then);

// Ends the command that the refused message `prefix` answers (the command `stringFor`, when the
// message was its string value) with `error`, when the socket carried it.
void endRefusedSocketResult(PageHub& hub, const std::string& pageID, int64_t connection,
                            std::string_view prefix, const std::optional<std::string>& stringFor,
                            std::string_view error);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_INTAKE_SOCKET_MESSAGES_H_
