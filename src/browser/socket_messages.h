// What a welcomed page sends on its WebSocket, taken for the hub: {"type":"result", ...} (the
// members of a result post), {"type":"visibility","hidden":...} and {"type":"bye"}. A socket
// speaks only for the page it welcomed, and a result only for a command that went down that
// same connection (see Admission::mayAnswerOnSocket).
#ifndef NIMBREL_BROWSER_SOCKET_MESSAGES_H_
#define NIMBREL_BROWSER_SOCKET_MESSAGES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "browser/page_channel.h"
#include "core/page_hub.h"

namespace nimbrel {

// Acts on one text message of the page `pageID` on its connection `connection`. Any thread.
// True when the message is the page's goodbye, which the session acts on itself.
bool takeSocketMessage(PageHub& hub, const std::string& pageID, int64_t connection,
                       std::string_view text);

// Acts on `text` as takeSocketMessage() does, on another thread (see readAway); `owner` keeps
// `text` alive until then. Then runs `then` with takeSocketMessage()'s answer on the loop
// `loop`, unless `owner` is gone by that time.
void takeSocketMessageAway(std::shared_ptr<PageHub> hub, std::string pageID, int64_t connection,
                           std::string_view text, std::shared_ptr<PageChannel> owner,
                           boost::asio::io_context& loop, std::function<void(bool bye)> then);

// Ends the command that the refused message `prefix` answers with `error`, when the socket
// carried it.
void endRefusedSocketResult(PageHub& hub, const std::string& pageID, int64_t connection,
                            std::string_view prefix, std::string_view error);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_SOCKET_MESSAGES_H_
