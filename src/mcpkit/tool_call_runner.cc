/*
 * Queues each tool call under one mutex and hands it to an idle thread or a new one. The thread
 * runs the tool and passes on its result with the mutex released, then retakes it to drop the call
 * and wait for another. One condition variable serves both idle threads and finish(), so changes
 * are announced with notify_all.
 */
#include "mcpkit/tool_call_runner.h"

#include <algorithm>
#include <thread>

#include "mcpkit/page_tools.h"

namespace nimbrel {

// A tool call in flight.
struct ToolCallRunner::Call {
  std::optional<JSONRPCId> id;
  std::string tool;
  JSONValue arguments;
  MCPFeatures features;
  CallCanceller canceller;
  bool answering = false;  // guarded by mutex_; from now on a cancellation changes nothing
};

ToolCallRunner::ToolCallRunner(DaemonClient client, size_t maxInFlight, Answer answer)
    : client_(std::move(client)), maxInFlight_(maxInFlight), answer_(std::move(answer)) {}

ToolCallRunner::~ToolCallRunner() {
  finish();
  // Joined from a local list with mutex_ released, since a thread needs it to leave work().
  std::list<std::thread> threads;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

bool ToolCallRunner::start(std::optional<JSONRPCId> id, std::string tool, JSONValue arguments,
                           MCPFeatures features) {
  auto call = std::make_unique<Call>();
  call->id = std::move(id);
  call->tool = std::move(tool);
  call->arguments = std::move(arguments);
  call->features = features;
  {
    std::lock_guard guard(mutex_);
    reapEnded();
    if (running_ >= maxInFlight_) return false;
    ++running_;
    // idle_ drops only once a woken thread holds mutex_, so it is compared with the whole queue:
    // with one idle thread and two calls queued, 1 < 2 starts another.
    waiting_.push_back(calls_.emplace_back(std::move(call)).get());
    // A waiting thread takes it; without one, a new thread does.
    if (idle_ < waiting_.size()) threads_.emplace_back([this] { work(); });
  }
  changed_.notify_all();
  return true;
}

void ToolCallRunner::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (waiting_.empty()) break;  // stopping
    Call* call = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    run(call);
    lock.lock();
    // Erased under mutex_, so cancel() never reaches a destroyed call.
    calls_.remove_if([call](const std::unique_ptr<Call>& c) { return c.get() == call; });
    --running_;
    changed_.notify_all();
    // With nothing queued and four others idle, this thread ends.
    if (stopping_ || (waiting_.empty() && idle_ >= kKeptThreads)) break;
  }
  ended_.push_back(std::this_thread::get_id());
}

void ToolCallRunner::run(Call* call) {
  const DaemonClient client = client_.cancellableBy(&call->canceller);
  std::optional<MCPToolResult> result = PageTools::run(call->tool, call->arguments, client);
  bool answer;
  {
    // Shares mutex_ with cancel(), so a cancellation either lands before this check and drops the
    // result, or finds answering set.
    std::lock_guard guard(mutex_);
    answer = !call->canceller.cancelled();
    call->answering = true;
  }
  if (answer && result) answer_(call->id, std::move(*result), call->features);
}

void ToolCallRunner::cancel(const JSONRPCId& id) {
  std::lock_guard guard(mutex_);
  for (const auto& call : calls_) {
    // A call without an id never matches.
    if (call->id == id && !call->answering) call->canceller.cancel();
  }
}

void ToolCallRunner::reapEnded() {
  for (const std::thread::id ended : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [ended](const std::thread& t) { return t.get_id() == ended; });
    if (it == threads_.end()) continue;
    it->join();  // its last step is done; this returns at once
    threads_.erase(it);
  }
  ended_.clear();
}

void ToolCallRunner::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0; });
  reapEnded();
}

}  // namespace nimbrel
