/*
 * Each accepted call lives in calls_ while its thread runs the tool and passes the result to
 * answer_ unless cancelled. mutex_ guards the list, count and flags but is released during the
 * tool and answer_, so slow calls don't block start() or cancel(). A thread cannot join itself, so
 * its entry waits for start() or finish().
 */
#include "mcpkit/tool_call_runner.h"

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
  bool finished = false;   // guarded by mutex_
  std::thread thread;
};

ToolCallRunner::ToolCallRunner(DaemonClient client, size_t maxInFlight, Answer answer)
    : client_(std::move(client)), maxInFlight_(maxInFlight), answer_(std::move(answer)) {}

ToolCallRunner::~ToolCallRunner() { finish(); }

bool ToolCallRunner::start(std::optional<JSONRPCId> id, std::string tool, JSONValue arguments,
                           MCPFeatures features) {
  auto call = std::make_unique<Call>();
  call->id = std::move(id);
  call->tool = std::move(tool);
  call->arguments = std::move(arguments);
  call->features = features;
  std::lock_guard guard(mutex_);
  reapFinished();
  if (running_ >= maxInFlight_) return false;
  ++running_;
  Call* started = calls_.emplace_back(std::move(call)).get();
  // Assigned under mutex_: run() cannot set finished before the handle is stored, so
  // reapFinished() never joins an empty one.
  started->thread = std::thread([this, started] { run(started); });
  return true;
}

void ToolCallRunner::run(Call* call) {
  const DaemonClient client = client_.cancellableBy(&call->canceller);
  std::optional<MCPToolResult> result = PageTools::run(call->tool, call->arguments, client);
  bool answer;
  {
    std::lock_guard guard(mutex_);
    // Read and flag share one lock, so a cancel() lands wholly before the decision or does
    // nothing.
    answer = !call->canceller.cancelled();
    call->answering = true;
  }
  if (answer && result) answer_(call->id, std::move(*result), call->features);
  {
    std::lock_guard guard(mutex_);
    call->finished = true;
    --running_;
  }
  // Safe after unlocking: finish() joins this thread before the members go.
  callFinished_.notify_all();
}

void ToolCallRunner::cancel(const JSONRPCId& id) {
  std::lock_guard guard(mutex_);
  for (const auto& call : calls_) {
    // A call without an id never matches.
    if (call->id == id && !call->answering) call->canceller.cancel();
  }
}

void ToolCallRunner::reapFinished() {
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (!(*it)->finished) {
      ++it;
      continue;
    }
    (*it)->thread.join();  // its last step is done; this returns at once
    it = calls_.erase(it);
  }
}

void ToolCallRunner::finish() {
  std::unique_lock lock(mutex_);
  // Waiting releases mutex_, which run() needs to lower running_.
  callFinished_.wait(lock, [this] { return running_ == 0; });
  reapFinished();
}

}  // namespace nimbrel
