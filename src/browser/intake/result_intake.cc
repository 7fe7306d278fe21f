#include "browser/intake/result_intake.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "browser/intake/oversized_result.h"
#include "browser/intake/page_result.h"
#include "browser/join/page_registration.h"

namespace nimbrel {

void ResultIntake::take(ListenerLoop& loop, std::string_view text,
                        std::shared_ptr<const void> owner, std::function<void(Next)> then) {
  std::shared_ptr<PageHub> hub = hub_();
  if (!hub || text.size() < (stringFor_ ? kReadAwayStringBytes : kReadAwayBytes)) {
    const Next next = hub ? read(*hub, text) : Next{};
    if (then) then(next);
    return;
  }
  loop.readAway([self = shared_from_this(), hub = std::move(hub), text, owner = std::move(owner),
                 &loop, then = std::move(then)]() mutable {
    const Next next = self->read(*hub, text);
    if (!then) return;
    // Weak: a connection whose listener is going away must not stay alive in the loop's queue.
    boost::asio::post(loop.context(), [weak = std::weak_ptr<const void>(owner),
                                       then = std::move(then), next] {
      if (const std::shared_ptr<const void> alive = weak.lock()) then(next);
    });
  });
}

ResultIntake::Next ResultIntake::read(PageHub& hub, std::string_view text) {
  if (std::optional<std::string> commandID = std::exchange(stringFor_, std::nullopt)) {
    hub.deliver(carrier_, *commandID, stringOutcome(text));
    return {};
  }
  const bool socket = framing_ == Framing::messages;
  const PageMessage message =
      readPageMessage(text, socket ? utf8::Known::valid : utf8::Known::unchecked);
  if (socket) {
    if (message.type == "bye") return {.bye = message.read.ok()};
    if (message.type == "visibility") {
      if (message.hidden) hub.setHidden(carrier_.page, *message.hidden);
      return {};
    }
    if (message.type == "location") {
      if (message.url && message.title && message.read.ok()) {
        PageRegistration place;
        place.url = *message.url;
        place.title = *message.title;
        place = bounded(std::move(place));
        hub.relocate(carrier_, std::move(place.url), std::move(place.title));
      }
      return {};
    }
    if (message.type != "result") return {};
    if (message.commandID && message.ok && message.string && message.read.ok()) {
      stringFor_ = message.commandID;
      return {.stringBytes = message.length};
    }
  }
  if (message.commandID) hub.deliver(carrier_, *message.commandID, resultOutcome(message));
  return {};
}

void ResultIntake::refuse(std::string_view prefix, const ProtocolError& why) {
  std::optional<std::string> commandID = std::exchange(stringFor_, std::nullopt);
  if (!commandID) commandID = leadingCommandID(prefix.substr(0, kResultPrefixBytes));
  std::shared_ptr<PageHub> hub = hub_();
  if (commandID && hub) hub->deliver(carrier_, *commandID, why);
}

}  // namespace nimbrel
