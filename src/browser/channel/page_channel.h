// What a page's open channel to the listener (an event stream or a WebSocket) does whatever its
// framing: the page's sink in the hub, an open flag, a write queue with one write outstanding, a
// ping timer, and the end that tells the hub once that the page left.
//
// Socket work runs on the listener's one loop thread. send() and write() may be called from any
// thread: they check the open flag under the channel's own lock, then hand the bytes to the loop,
// which writes them in call order, one at a time. A channel that ends never opens again.
#ifndef NIMBREL_BROWSER_CHANNEL_PAGE_CHANNEL_H_
#define NIMBREL_BROWSER_CHANNEL_PAGE_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "browser/base/listener_loop.h"
#include "browser/join/page_registration.h"
#include "core/page_hub.h"

namespace nimbrel {

class PageChannel : public PageSink,
                    public LoopObject,
                    public std::enable_shared_from_this<PageChannel> {
 public:
  // The hub to report to, or null once the listener is gone (then the channel reports nothing).
  using HubAccess = std::function<std::shared_ptr<PageHub>()>;

  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Queues the command's message in the channel's framing. False, and nothing sent, once the
  // channel is closed. True means only that the message was taken; a failed write later ends the
  // channel.
  bool send(std::string_view commandID, std::string_view code) override;
  bool sendCommand(std::string_view commandID, const PageCommand& command) override;

  // The hub dropped the page because the page key was reset: stops taking commands at once, then
  // on the loop drops what is still queued, tells the page in the channel's framing
  // (sayFarewell(Farewell::keyReset)) and ends without telling the hub again.
  void keyWasReset() override;
  // The same when the user disconnected the page (Farewell::disconnectedByUser).
  void disconnectedByUser() override;

  bool isOpen() const;

  // Loop thread only. Closes without telling the hub (the listener is going away).
  void shutdown() override { end(false); }

 protected:
  // Opens (`open`) or not until registration; `loop` runs every socket operation.
  PageChannel(std::shared_ptr<ListenerLoop> loop, HubAccess hub,
              std::chrono::steady_clock::duration pingInterval, bool open);

  // The command's message as the channel's framing carries it.
  virtual std::string frame(std::string_view commandID, const PageCommand& command) const = 0;
  // Loop thread only. Writes `bytes` (alive until `done` runs) as one unit of the framing.
  virtual void writeBytes(const std::string& bytes,
                          std::function<void(boost::system::error_code)> done) = 0;
  // Loop thread only. One turn of the ping timer; false ends the pings.
  virtual bool ping() = 0;
  // Loop thread only. Closes the socket.
  virtual void closeSocket() = 0;
  // Why the hub let go of the page.
  enum class Farewell {
    keyReset,            // the page must join again with the new key
    disconnectedByUser,  // the page must not come back by itself
  };
  // Loop thread only. Tells the page why the hub let go of it, then ends the channel (at the
  // latest a second later). Pings have stopped and nothing else is queued behind a write under
  // way.
  virtual void sayFarewell(Farewell why) = 0;

  // Queues `bytes` as they are, as send() does. False once closed.
  bool write(std::string bytes);
  // Loop thread only. Queues `bytes` as the channel's last words, even while closing, and ends
  // the channel once they are written.
  void writeLast(std::string bytes);

  // Loop thread only. Registers `page` (as vouched() gives it) with the hub and answers the
  // hub's: a refusal (another connection holds its id, or its origin has its most pages)
  // registers nothing, and a number 0 without a refusal means the hub is gone.
  PageHub::Connection registerPage(const PageRegistration& page);
  // The hub's most pages per origin, for a page told it is one too many; 0 once the hub is gone.
  size_t maxPagesPerOrigin() const;
  // Why a page is refused when the hub holds its most pages in all.
  std::string fullReason() const;
  // Loop thread only. Stops taking commands and tells the hub that the page left, once.
  void unregister();
  // Loop thread only. Starts the pings every pingInterval.
  void armPing();
  // Loop thread only. Ends the channel after `wait` unless it ended before; replaces the pings.
  void endAfter(std::chrono::steady_clock::duration wait, bool notify);
  // Loop thread only. Stops the pings.
  void stopPings() { timer_.cancel(); }
  // Loop thread only. Closes the socket and stops the timer; unregisters the page when `notify`.
  void end(bool notify);
  void setOpen(bool open);
  // Loop thread only. The loop's part of keyWasReset() and disconnectedByUser(): the hub holds
  // the page no longer; tells the page why (sayFarewell()), unless the channel is closing.
  void endForHub(Farewell why);

  std::shared_ptr<ListenerLoop> loop_;  // first member: the socket must go before the loop
  HubAccess hub_;
  // Loop thread only.
  std::string pageID_;
  int64_t connection_ = 0;   // the hub's number for this connection of the page
  bool registered_ = false;  // until the hub has been told that the page left
  bool ended_ = false;
  bool closing_ = false;  // a close is on its way: nothing more is written
  bool writing_ = false;  // queue_.front() is being written

 private:
  // Loop thread only. write()'s part on the loop: queues `bytes`, nothing once the channel ends
  // or closes.
  void enqueue(std::string bytes);
  void writeNext();
  // Stops taking commands and posts endForHub(why) to the loop.
  void letGo(Farewell why);


  boost::asio::steady_timer timer_;  // the pings, or the wait before an end
  const std::chrono::steady_clock::duration pingInterval_;
  mutable std::mutex lock_;  // guards open_
  bool open_;
  std::deque<std::string> queue_;  // loop thread only
  bool endWhenWritten_ = false;    // loop thread only: writeLast() was called
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CHANNEL_PAGE_CHANNEL_H_
