#include "browser/intake/socket_messages.h"

#include <boost/asio/post.hpp>

#include "browser/join/admission.h"
#include "browser/intake/oversized_result.h"
#include "browser/intake/page_result.h"
#include "protocol/json_text.h"

namespace nimbrel {

namespace asio = boost::asio;

namespace {

// Whether the JSON text of the string `text` fits a result. It is counted only for a string long
// enough to pass the limit once escaped: a byte grows to six at most (\u001f).
bool fitsAResult(std::string_view text) {
  return text.size() <= (kMaxValueJSONBytes - 2) / 6 ||
         json::stringTextSize(text) <= kMaxValueJSONBytes;
}

// Ends command `commandID` with the string `text` (valid UTF-8: Beast checked it) as its value,
// unless its JSON text would be too large for a result.
void deliverString(PageHub& hub, const std::string& commandID, std::string_view text) {
  if (!fitsAResult(text)) {
    hub.deliver(commandID, PageHub::pageError(std::string(kResultTooLarge)));
  } else {
    hub.deliver(commandID, PageHub::ValueView{text, /*isString=*/true});
  }
}

}  // namespace

SocketMessageOutcome takeSocketMessage(PageHub& hub, const std::string& pageID,
                                       int64_t connection, std::string_view text,
                                       const std::optional<std::string>& stringFor) {
  // The socket speaks only for the commands it carried.
  auto mayAnswer = [&](const std::string& commandID) {
    return Admission::mayAnswerOnSocket(hub, commandID, pageID, connection);
  };
  if (stringFor) {
    if (mayAnswer(*stringFor)) deliverString(hub, *stringFor, text);
    return {};
  }
  const PageMessage message = readPageMessage(text, utf8::Known::valid);  // Beast checked it
  if (message.type == "bye") return {!message.failure, std::nullopt};
  if (message.type == "visibility") {
    if (message.hidden) hub.setHidden(pageID, *message.hidden);
    return {};
  }
  if (message.type != "result" || !message.commandID) return {};
  if (message.ok && message.string && !message.failure) {
    return {false, message.commandID, message.length};  // the string follows
  }
  if (mayAnswer(*message.commandID)) deliverPageResult(hub, message);
  return {};
}

void endRefusedSocketResult(PageHub& hub, const std::string& pageID, int64_t connection,
                            std::string_view prefix, const std::optional<std::string>& stringFor,
                            std::string_view error) {
  if (stringFor) {
    if (Admission::mayAnswerOnSocket(hub, *stringFor, pageID, connection)) {
      hub.deliver(*stringFor, PageHub::pageError(std::string(error)));
    }
    return;
  }
  endUnreadableResult(hub, prefix, error, [&](const std::string& commandID) {
    return Admission::mayAnswerOnSocket(hub, commandID, pageID, connection);
  });
}

void takeSocketMessageAway(std::shared_ptr<PageHub> hub, std::string pageID, int64_t connection,
                           std::string_view text, std::optional<std::string> stringFor,
                           std::shared_ptr<const void> owner, ListenerLoop& loop,
                           std::function<void(SocketMessageOutcome)> then) {
  loop.readAway([hub = std::move(hub), pageID = std::move(pageID), connection, text,
                 stringFor = std::move(stringFor), owner = std::move(owner), &loop,
                 then = std::move(then)]() mutable {
    SocketMessageOutcome outcome = takeSocketMessage(*hub, pageID, connection, text, stringFor);
    // Weak: a session whose listener is going away must not stay alive in the loop's queue.
    asio::post(loop.context(), [weak = std::weak_ptr<const void>(owner), then = std::move(then),
                                outcome = std::move(outcome)]() mutable {
      if (const std::shared_ptr<const void> alive = weak.lock()) then(std::move(outcome));
    });
  });
}

}  // namespace nimbrel
