/*
 * Implements the byte accounting and the connection cap. A Hold charges its ByteBudget only for
 * changes in size, using atomic counters, so holds on different threads can share one budget.
 * ConnectionTable keeps weak references in order of admission, evicts at the cap and uses one
 * timer to close connections that stay without a page.
 */
#include "browser/base/connection_limits.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nimbrel {

bool ByteBudget::take(size_t bytes, Taker taker) {
  if (taker == Taker::newcomer && pageWaits()) return false;
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the overflow that held + bytes could cause. With a ceiling of 100 and 90
    // held, 10 fits and 11 is refused. A failed exchange reloads held, so the check runs again on
    // the new value.
    if (bytes > ceiling_ - std::min(held, ceiling_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void ByteBudget::give(size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  // fetch_add returns the old total, so bytes is added again to compare the new one.
  if (givenSinceTrim_.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
  givenSinceTrim_.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
  // glibc keeps freed memory for reuse, and after a large free it raises its threshold for
  // mapping blocks of their own, so later large buffers come from a heap that never shrinks.
  malloc_trim(0);
#endif
}

bool ByteBudget::Hold::resize(size_t bytes) {
  if (!budget_) {
    // The size is still recorded, so that a later moveTo() can charge it to a real budget.
    bytes_ = bytes;
    return true;
  }
  if (bytes > bytes_) {
    if (!budget_->take(bytes - bytes_, taker_)) return false;
  } else if (bytes < bytes_) {
    budget_->give(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

bool ByteBudget::Hold::moveTo(std::shared_ptr<ByteBudget> budget) {
  if (budget == budget_) return true;
  // Taking from the new budget first means a refusal leaves the old charge untouched.
  if (budget && bytes_ > 0 && !budget->take(bytes_, taker_)) return false;
  if (budget_ && bytes_ > 0) budget_->give(bytes_);
  budget_ = std::move(budget);
  return true;
}

ConnectionTable::ConnectionTable(boost::asio::io_context& io, size_t maxConnections,
                                 std::chrono::steady_clock::duration deadline)
    : max_(std::max<size_t>(1, maxConnections)), deadline_(deadline), timer_(io) {}

void ConnectionTable::prune() {
  std::erase_if(entries_, [](const Entry& e) { return e.connection.expired(); });
}

bool ConnectionTable::admit(const std::shared_ptr<LoopObject>& connection) {
  // Entries of dead connections count towards the size until pruned, so they go before a live one
  // is evicted.
  if (entries_.size() >= max_) prune();
  if (entries_.size() >= max_) {
    auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) {
      auto held = e.connection.lock();
      return held && !held->holdsPage() && !held->speaksForPage();
    });
    if (oldest == entries_.end()) return false;
    std::shared_ptr<LoopObject> victim = oldest->connection.lock();
    entries_.erase(oldest);
    victim->shutdown();
  }
  entries_.push_back(Entry{connection, Clock::now()});
  armSweep();
  return true;
}

void ConnectionTable::handOver(const LoopObject* from, const std::shared_ptr<LoopObject>& to) {
  for (Entry& entry : entries_) {
    if (entry.connection.lock().get() == from) {
      // Replacing the entry in place keeps both its admission time and its position in the
      // oldest-first order.
      entry.connection = to;
      return;
    }
  }
}

size_t ConnectionTable::size() {
  prune();
  return entries_.size();
}

void ConnectionTable::shutdown() {
  stopped_ = true;
  timer_.cancel();
}

void ConnectionTable::armSweep() {
  if (armed_ || stopped_) return;
  // Entries are oldest first, so the first one without a page has the earliest deadline and one
  // timer is enough.
  auto first = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) {
    auto held = e.connection.lock();
    return held && !held->holdsPage();
  });
  if (first == entries_.end()) return;
  armed_ = true;
  timer_.expires_at(first->admitted + deadline_);
  // The weak reference keeps a waiting timer from prolonging the table's life; it requires the
  // table to be owned by a shared_ptr.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before sweep(), whose closing armSweep() would otherwise return without setting the
    // next wait.
    self->armed_ = false;
    if (ec || self->stopped_) return;
    self->sweep();
  });
}

void ConnectionTable::sweep() {
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<LoopObject>> late;
  std::erase_if(entries_, [&](const Entry& e) {
    auto held = e.connection.lock();
    if (!held) return true;
    if (held->holdsPage() || now - e.admitted < deadline_) return false;
    late.push_back(std::move(held));
    return true;
  });
  // Closed after the walk: closing may run code that admits or hands over connections.
  for (const auto& connection : late) connection->shutdown();
  armSweep();
}

}  // namespace nimbrel
