// Bounds on what the browser listener's connections may hold, so that no client, however many
// connections it opens or however much it sends, can starve the pages and helpers being served.
//
// ByteBudget counts the bytes held in unfinished requests and messages across all connections
// and refuses what would pass its ceiling; it is thread-safe (a hold may be released wherever its
// owner dies). The listener keeps two: the shared budget, which only requests that proved the
// page key and registered pages draw on, and a small pool for requests that have not proved it
// yet, so that clients without the key cannot take what pages need. While a registered page waits
// for room in a budget, newcomers are refused there, so that what others give back goes to the
// pages. ConnectionTable caps the connections held at once and closes those that have not become
// a page in time; it belongs to the listener's loop thread.
#ifndef NIMBREL_BROWSER_BASE_CONNECTION_LIMITS_H_
#define NIMBREL_BROWSER_BASE_CONNECTION_LIMITS_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browser/base/limits.h"
#include "browser/base/listener_loop.h"

namespace nimbrel {

class ByteBudget {
 public:
  // Releases of at least this many bytes (added up) give freed heap back to the system.
  static constexpr size_t kTrimAfter = 4 * 1024 * 1024;

  // Who takes bytes. A newcomer (a request, or anything not yet a registered page's) is refused
  // while a page waits for room; a page is not.
  enum class Taker { newcomer, page };

  // `pageWait`: how long a page's message may wait for room here (see MessageBuffer).
  explicit ByteBudget(size_t ceiling,
                      std::chrono::steady_clock::duration pageWait = std::chrono::seconds(12))
      : ceiling_(ceiling), pageWait_(pageWait) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes` from the budget; false, and nothing taken, when that would pass the ceiling,
  // or when `taker` is a newcomer and a page waits for room.
  bool take(size_t bytes, Taker taker = Taker::newcomer);
  // Gives back bytes taken earlier. Once large amounts have come back, returns the heap's free
  // pages to the system (a burst of large requests would otherwise keep its peak for good).
  void give(size_t bytes);

  // A page starts or stops waiting for room. Every beginWait() is matched by one endWait().
  void beginWait() { waiting_.fetch_add(1, std::memory_order_relaxed); }
  void endWait() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
  bool pageWaits() const { return waiting_.load(std::memory_order_relaxed) > 0; }

  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t ceiling() const { return ceiling_; }
  std::chrono::steady_clock::duration pageWait() const { return pageWait_; }

  // The bytes one connection holds, given back when it clears or dies. Not thread-safe itself:
  // its owner uses it from one thread at a time.
  class Hold {
   public:
    Hold() = default;  // holds nothing and never refuses
    explicit Hold(std::shared_ptr<ByteBudget> budget, Taker taker = Taker::newcomer)
        : budget_(std::move(budget)), taker_(taker) {}
    ~Hold() { clear(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Holds `bytes` in all, taking or giving back the difference. False, with the hold as it
    // was, when growing would pass the budget.
    bool resize(size_t bytes);
    void clear() { resize(0); }
    size_t bytes() const { return bytes_; }

    // Carries what is held over to `budget`: takes it there, then gives it back here. False,
    // with the hold as it was, when `budget` refuses.
    bool moveTo(std::shared_ptr<ByteBudget> budget);
    const std::shared_ptr<ByteBudget>& budget() const { return budget_; }
    void setTaker(Taker taker) { taker_ = taker; }

   private:
    std::shared_ptr<ByteBudget> budget_;
    Taker taker_ = Taker::newcomer;
    size_t bytes_ = 0;
  };

 private:
  const size_t ceiling_;
  const std::chrono::steady_clock::duration pageWait_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> givenSinceTrim_{0};
  std::atomic<int> waiting_{0};  // pages waiting for room
};

class ConnectionTable : public LoopObject, public std::enable_shared_from_this<ConnectionTable> {
 public:
  ConnectionTable(boost::asio::io_context& io, size_t maxConnections,
                  std::chrono::steady_clock::duration deadline);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Takes a new connection. At the cap it first closes the oldest connection that neither holds
  // nor speaks for a page; when there is none it takes nothing and answers false (the caller
  // tells the client why and closes).
  bool admit(const std::shared_ptr<LoopObject>& connection);

  size_t capacity() const { return max_; }

  // `to` carries on the connection of `from` (it took over its socket), keeping its age.
  void handOver(const LoopObject* from, const std::shared_ptr<LoopObject>& to);

  // Connections held now.
  size_t size();

  // Stops the deadline timer (the listener is going away).
  void shutdown() override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::weak_ptr<LoopObject> connection;
    Clock::time_point admitted;
  };

  void prune();
  // Closes connections without a page past their deadline, then waits for the next one.
  void sweep();
  void armSweep();

  const size_t max_;
  const Clock::duration deadline_;
  std::deque<Entry> entries_;  // oldest first
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_BASE_CONNECTION_LIMITS_H_
