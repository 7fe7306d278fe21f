#include "browser/channel/event_stream.h"

#include <utility>

#include <boost/asio/write.hpp>

#include "browser/base/response_head.h"
#include "browser/channel/command_message.h"

namespace nimbrel {

namespace asio = boost::asio;

EventStream::EventStream(std::shared_ptr<ListenerLoop> loop, asio::ip::tcp::socket socket,
                         HubAccess hub, std::chrono::steady_clock::duration pingInterval,
                         std::function<void()> onEnd)
    : PageChannel(std::move(loop), std::move(hub), pingInterval, /*open=*/true),
      socket_(std::move(socket)),
      onEnd_(std::move(onEnd)) {}

bool EventStream::start(const PageRegistration& page, const std::optional<std::string>& origin) {
  // Register before the head goes out: a client that has seen the greeting can count on the
  // page being listed. Commands the hub sends meanwhile come from other threads and queue up
  // behind the head, which is written in this same turn of the loop.
  const PageHub::Connection joined = registerPage(page);
  std::string head = responseHead(
      "200 OK", {"Content-Type: text/event-stream", "Cache-Control: no-cache",
                 "Connection: keep-alive"},
      origin);
  if (joined.number != 0) {
    head += ": connected\n\n";
  } else if (joined.refusal == PageHub::Refusal::tooManyPages ||
             joined.refusal == PageHub::Refusal::full) {
    // No page is dropped for a newcomer: this one is told, and its browser waits before it
    // comes back by itself (a connector that knows the event says so in the console).
    head += "retry: " + std::to_string(std::chrono::milliseconds(kTooManyPagesRetry).count()) +
            "\nevent: " + std::string(kTooManyPagesEvent) + "\ndata: " +
            (joined.refusal == PageHub::Refusal::full ? fullReason()
                                                      : std::to_string(maxPagesPerOrigin())) +
            "\n\n";
    write(std::move(head));
    endAfter(std::chrono::seconds(1), false);
    drain();
    return false;
  } else {
    // Another connection holds this id (a tab copied with window.open brings its opener's id).
    // Tell the page, which picks an id of its own and closes this stream.
    head += "event: " + std::string(kIdInUseEvent) + "\ndata: in use\n\n";
  }
  write(std::move(head));
  armPing();
  drain();
  return joined.number != 0;
}

std::string EventStream::frame(std::string_view commandID, const PageCommand& command) const {
  std::string frame = "data: ";
  appendCommandMessage(frame, commandID, command);
  frame += "\n\n";
  return frame;
}

void EventStream::writeBytes(const std::string& bytes,
                             std::function<void(boost::system::error_code)> done) {
  asio::async_write(socket_, asio::buffer(bytes),
                    [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
}

bool EventStream::ping() {
  if (!write(": ping\n\n")) {
    end(true);
    return false;
  }
  return true;
}

void EventStream::drain() {
  socket_.async_read_some(
      asio::buffer(drainBuffer_), [self = shared_from_this(), this](boost::system::error_code ec,
                                                                    size_t) {
        if (ec || ended_) {
          end(true);
          return;
        }
        drain();
      });
}

void EventStream::sayFarewell(Farewell why) {
  if (why == Farewell::keyReset) {
    writeLast("event: " + std::string(kKeyResetEvent) + "\ndata: reset\n\n");
  } else {
    writeLast("event: " + std::string(kDisconnectedByUserEvent) + "\ndata: " +
              std::string(kDisconnectedByUserData) + "\n\n");
  }
  endAfter(std::chrono::seconds(1), false);  // a page that reads nothing is not waited for
}

void EventStream::closeSocket() {
  // end() closes the socket once, whatever ended the stream.
  if (onEnd_) std::exchange(onEnd_, nullptr)();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace nimbrel
