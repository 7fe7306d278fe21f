/*
 * Turns a page's socket messages into calls on the hub, either on the calling thread or through
 * readAway with the answer posted back to the loop. Results and refused messages go through the
 * same admission check, made with the page's id and connection.
 */
#include "browser/socket_messages.h"

#include <boost/asio/post.hpp>

#include "browser/admission.h"
#include "browser/oversized_result.h"
#include "browser/page_result.h"

namespace nimbrel {

namespace asio = boost::asio;

bool takeSocketMessage(PageHub& hub, const std::string& pageID, int64_t connection,
                       std::string_view text) {
  const PageMessage message = readPageMessage(text, utf8::Known::valid);  // Beast checked it
  // A goodbye with a failure set returns false and leaves the hub untouched.
  if (message.type == "bye") return !message.failure;
  if (message.type == "visibility") {
    // Without a hidden value the page's state stays as it was.
    if (message.hidden) hub.setHidden(pageID, *message.hidden);
    return false;
  }
  if (message.type != "result" || !message.commandID) return false;
  // The socket speaks only for the commands it carried.
  if (!Admission::mayAnswerOnSocket(hub, *message.commandID, pageID, connection)) return false;
  deliverPageResult(hub, message);
  return false;
}

void endRefusedSocketResult(PageHub& hub, const std::string& pageID, int64_t connection,
                            std::string_view prefix, std::string_view error) {
  // The check captures by reference, so it must not be called after this function returns.
  endUnreadableResult(hub, prefix, error, [&](const std::string& commandID) {
    return Admission::mayAnswerOnSocket(hub, commandID, pageID, connection);
  });
}

void takeSocketMessageAway(std::shared_ptr<PageHub> hub, std::string pageID, int64_t connection,
                           std::string_view text, std::shared_ptr<PageChannel> owner,
                           asio::io_context& loop, std::function<void(bool bye)> then) {
  // The work owns the hub, the id and the owner, but `loop` is held by reference and must outlive
  // it.
  readAway([hub = std::move(hub), pageID = std::move(pageID), connection, text,
            owner = std::move(owner), &loop, then = std::move(then)]() mutable {
    const bool bye = takeSocketMessage(*hub, pageID, connection, text);
    // Weak: a session whose listener is going away must not stay alive in the loop's queue.
    asio::post(loop, [weak = std::weak_ptr<PageChannel>(owner), then = std::move(then), bye] {
      // The lock keeps the owner alive while `then` runs. A `then` that itself held the owner
      // strongly would defeat the weak pointer.
      if (const std::shared_ptr<PageChannel> alive = weak.lock()) then(bye);
    });
  });
}

}  // namespace nimbrel
