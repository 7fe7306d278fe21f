// Runs the helper's tool calls, each on a thread of its own with its own connection to the app, so
// a call waiting on a slow page holds up no other.
//
// At most `maxInFlight` calls run at once. A call can be cancelled until it starts answering: its
// wait on the app ends at once and its result is dropped. Otherwise its result goes to the answer
// function, from the call's own thread. A thread that has answered waits for the next call, so
// that the usual one call at a time does not start a thread each; a few such threads are kept,
// and the rest end. All of them end with the runner.
//
// start(), cancel() and finish() may be called from any thread; the answer function must be safe to
// call from several call threads at once.
#ifndef NIMBREL_MCPKIT_TOOL_CALL_RUNNER_H_
#define NIMBREL_MCPKIT_TOOL_CALL_RUNNER_H_

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcpkit/daemon_client.h"
#include "mcpkit/json_rpc.h"

namespace nimbrel {

class ToolCallRunner {
 public:
  // Receives the result of a call that ran to its end without being cancelled.
  using Answer = std::function<void(std::optional<JSONRPCId> id, MCPToolResult result,
                                    MCPFeatures features)>;

  ToolCallRunner(DaemonClient client, size_t maxInFlight, Answer answer);
  // Waits until every call in flight has been answered or cancelled, then ends the threads.
  ~ToolCallRunner();
  ToolCallRunner(const ToolCallRunner&) = delete;
  ToolCallRunner& operator=(const ToolCallRunner&) = delete;

  // Starts the tool `tool` (one of PageTools::definitions()) on a thread of its own. False, with
  // nothing started, when maxInFlight() calls are running already.
  bool start(std::optional<JSONRPCId> id, std::string tool, JSONValue arguments,
             MCPFeatures features);
  // Cancels every call under `id` that has not begun to answer; an unknown id changes nothing.
  void cancel(const JSONRPCId& id);
  // Waits until every call in flight has been answered or cancelled.
  void finish();

  size_t maxInFlight() const { return maxInFlight_; }

 private:
  struct Call;

  // A thread's life: the calls handed to it, one after another, until it is not needed.
  void work();
  void run(Call* call);
  // Joins the threads that ended. Needs mutex_.
  void reapEnded();

  // Threads kept waiting for calls once they have answered.
  static constexpr size_t kKeptThreads = 4;

  const DaemonClient client_;
  const size_t maxInFlight_;
  const Answer answer_;

  std::mutex mutex_;                  // guards everything below
  std::condition_variable changed_;   // a call came or finished, or the runner is ending
  std::list<std::unique_ptr<Call>> calls_;  // started and not yet finished
  std::list<Call*> waiting_;                // started and not yet taken by a thread
  size_t running_ = 0;                      // calls not yet finished
  std::list<std::thread> threads_;
  std::list<std::thread::id> ended_;  // threads that have left work(), to be joined
  size_t idle_ = 0;                   // threads waiting for a call
  bool stopping_ = false;
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_TOOL_CALL_RUNNER_H_
