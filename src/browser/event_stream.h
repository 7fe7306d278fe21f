// The writer on one page's server-sent-events connection, and the page's sink in the hub.
//
// All socket work runs on the listener's one loop thread. write() and send() may be called from
// any thread: they check the open flag under the stream's own lock, then hand the bytes to the
// loop, which writes them in call order with one write outstanding at a time. A stream that
// closes (peer gone, failed write or ping, listener shut down) never opens again and says so once
// through the end callback given to start().
#ifndef NIMBREL_BROWSER_EVENT_STREAM_H_
#define NIMBREL_BROWSER_EVENT_STREAM_H_

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browser/listener_loop.h"
#include "core/page_hub.h"

namespace nimbrel {

class EventStream : public PageSink,
                    public LoopObject,
                    public std::enable_shared_from_this<EventStream> {
 public:
  // Takes over `socket`, whose executor must be `loop`'s.
  EventStream(std::shared_ptr<ListenerLoop> loop, boost::asio::ip::tcp::socket socket);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Queues `bytes` for sending. False, and nothing sent, once the stream is closed. True means
  // only that the bytes were taken; a failed send later closes the stream.
  bool write(std::string bytes);

  // The command message as one event ("data: " + message + "\n\n") through write().
  bool send(std::string_view commandID, std::string_view code) override;

  bool isOpen() const;

  // Loop thread only. Starts the pings every `pingInterval` and the reads that notice the peer's
  // end. `onEnd` runs once, on the loop, when the stream closes for any reason but shutdown().
  void start(std::chrono::steady_clock::duration pingInterval, std::function<void()> onEnd);

  // Loop thread only. Closes the stream and its connection; runs the end callback.
  void close();

  // Loop thread only. Closes without the end callback (the listener is going away).
  void shutdown() override;
  bool holdsPage() const override { return !ended_; }

 private:
  void enqueue(std::string bytes);
  void writeNext();
  void armPing();
  void drain();
  void end(bool notify);

  std::shared_ptr<ListenerLoop> loop_;  // first member: the socket must go before the loop
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer ping_;
  std::chrono::steady_clock::duration pingInterval_{};
  std::function<void()> onEnd_;

  mutable std::mutex lock_;  // guards open_
  bool open_ = true;

  // Loop thread only.
  bool ended_ = false;
  std::deque<std::string> queue_;  // front() is being written while writing_
  bool writing_ = false;
  std::array<char, 4096> drainBuffer_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_EVENT_STREAM_H_
