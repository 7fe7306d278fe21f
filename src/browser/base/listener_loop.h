// The browser listener's serial queue: one io_context run by one thread.
//
// Shared by the listener and by every connection and event stream it made, so that a socket
// never outlives the io_context it was opened on (the hub may hold a stream longer than the
// listener lives). The listener shuts the loop down: it closes what is still open and joins the
// thread; objects alive after that are only destroyed, never run.
#ifndef NIMBREL_BROWSER_BASE_LISTENER_LOOP_H_
#define NIMBREL_BROWSER_BASE_LISTENER_LOOP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace nimbrel {

// Something on the loop that the listener closes when it goes away.
class LoopObject {
 public:
  virtual ~LoopObject() = default;
  // Loop thread only. Starts a polite close that the peer answers (a WebSocket close frame);
  // true when one started. By default there is none.
  virtual bool closeGracefully() { return false; }
  // Loop thread only. Closes the object's socket and timers without telling anyone.
  virtual void shutdown() = 0;
  // Loop thread only. Whether the object is a registered page's connection: those are never
  // closed to make room for others.
  virtual bool holdsPage() const { return false; }
  // Loop thread only. Whether the object is a request that speaks for a registered page (a post
  // naming a live token): not closed to make room for others either, though it keeps its
  // deadline.
  virtual bool speaksForPage() const { return false; }
};

class ListenerLoop {
 public:
  ListenerLoop();
  ~ListenerLoop();
  ListenerLoop(const ListenerLoop&) = delete;
  ListenerLoop& operator=(const ListenerLoop&) = delete;

  boost::asio::io_context& context() { return io_; }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `task` on the loop's readers, a small pool of threads of its own on which large page
  // messages are read, so that one page's large result holds up no other page. Any thread.
  // Tasks still queued at shutdown() run first; once it has run, a task is dropped unrun.
  void readAway(std::function<void()> task);

  // Loop thread only. Remembers `object` for shutdown, weakly.
  void track(const std::shared_ptr<LoopObject>& object);

  // Closes every tracked object still alive, lets the pending handlers finish and joins the
  // thread. Objects that can close politely are asked first and given `grace` to finish. Not
  // from the loop thread. Later calls do nothing.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  // Run by the one loop thread: a handler posted from it stays in that thread's own queue
  // instead of waking the reactor with a system call.
  boost::asio::io_context io_{1};
  boost::asio::thread_pool readers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::weak_ptr<LoopObject>> tracked_;  // loop thread only
  size_t pruneAt_ = 64;
  std::thread thread_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_BASE_LISTENER_LOOP_H_
