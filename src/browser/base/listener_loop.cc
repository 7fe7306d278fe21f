#include "browser/base/listener_loop.h"

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

namespace nimbrel {

namespace {

// Reading a large result takes a core; more readers than the machine has would only wait.
unsigned readerCount() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

}  // namespace

ListenerLoop::ListenerLoop() : readers_(readerCount()), work_(boost::asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { io_.run(); });
}

ListenerLoop::~ListenerLoop() {
  if (!thread_.joinable()) return;
  // Reached only when shutdown() never ran; never join from the loop thread itself.
  work_.reset();
  io_.stop();
  if (onLoopThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ListenerLoop::readAway(std::function<void()> task) {
  boost::asio::post(readers_, std::move(task));
}

void ListenerLoop::track(const std::shared_ptr<LoopObject>& object) {
  tracked_.push_back(object);
  if (tracked_.size() >= pruneAt_) {
    std::erase_if(tracked_, [](const std::weak_ptr<LoopObject>& w) { return w.expired(); });
    pruneAt_ = std::max<size_t>(64, tracked_.size() * 2);
  }
}

void ListenerLoop::shutdown(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  if (grace.count() > 0) {
    std::promise<bool> asked;
    boost::asio::post(io_, [this, &asked] {
      bool any = false;
      for (const auto& weak : tracked_) {
        if (auto object = weak.lock()) any = object->closeGracefully() || any;
      }
      asked.set_value(any);
    });
    if (asked.get_future().get()) std::this_thread::sleep_for(grace);
  }
  // Reads under way finish, and hand their outcomes to the loop, before anything closes.
  readers_.join();
  std::promise<void> closed;
  boost::asio::post(io_, [this, &closed] {
    for (const auto& weak : tracked_) {
      if (auto object = weak.lock()) object->shutdown();
    }
    tracked_.clear();
    closed.set_value();
  });
  closed.get_future().wait();
  // With every socket closed and every timer cancelled, run() returns once the aborted
  // handlers have run.
  work_.reset();
  thread_.join();
}

}  // namespace nimbrel
