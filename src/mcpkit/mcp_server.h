// The helper's main loop: MCP over JSON-RPC 2.0, one message per line on standard input and
// output.
//
// Reads lines and answers initialize, tools/list and ping at once; runs and answers nothing sent
// as a notification (without an id) other than notifications/cancelled. Each tools/call runs on a
// thread of its own with its own connection to the app, so a call waiting on a slow page holds up
// no other request. Responses
// are written whole, one line per write, in the order they are ready. A cancelled call's answer
// is not sent and its wait on the app ends. At most `maxCallsInFlight` calls run at once; a call
// beyond that is answered with a tool error at once. Diagnostics go to the error descriptor, each
// line beginning "[nimbrel-mcp] ".
//
// One instance per process. run() and handle() are called from one thread; the calls they start
// (run by a ToolCallRunner) write from their own threads, through one ResponseWriter.
#ifndef NIMBREL_MCPKIT_MCP_SERVER_H_
#define NIMBREL_MCPKIT_MCP_SERVER_H_

#include <unistd.h>

#include <array>
#include <string_view>

#include "mcpkit/daemon_client.h"
#include "mcpkit/json_rpc.h"
#include "mcpkit/line_splitter.h"
#include "mcpkit/response_writer.h"
#include "mcpkit/tool_call_runner.h"

namespace nimbrel {

class MCPServer {
 public:
  static constexpr std::string_view serverName = "nimbrel";
  // The project's version (CMakeLists.txt), the same as the app's.
  static constexpr std::string_view serverVersion = NIMBREL_VERSION;
  // The protocol revision answered to an initialize that names none.
  static constexpr std::string_view defaultProtocolVersion = "2024-11-05";
  // The revisions the helper speaks, oldest first. A client asking for another gets the newest.
  static constexpr std::array<std::string_view, 4> knownProtocolVersions = {
      "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  static constexpr size_t kDefaultMaxCallsInFlight = 64;
  // The longest input line read; a longer one is answered with an Invalid Request error.
  static constexpr size_t kDefaultMaxLineBytes = 16 << 20;
  // What the assistant reads once, in the initialize result, on how to use the tools.
  static const std::string_view instructions;

  // Responses go to `outputFd`, diagnostics to `errorFd`; both must stay open while serving.
  MCPServer(DaemonClient client, int outputFd = STDOUT_FILENO, int errorFd = STDERR_FILENO,
            size_t maxCallsInFlight = kDefaultMaxCallsInFlight,
            size_t maxLineBytes = kDefaultMaxLineBytes);
  // Waits until every call in flight has been answered or cancelled.
  ~MCPServer();
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  // Serves the lines of `inputFd` until it ends, then waits for the calls in flight to be
  // answered. A last line without a line feed is served too; a line over the limit is answered
  // with an error under the id its first bytes hold, and its memory is given back.
  void run(int inputFd = STDIN_FILENO);
  // Handles one non-empty line. A tool call is started and answered later, from its own thread.
  void handle(std::string_view line);
  // Waits until every call in flight has been answered or cancelled.
  void finishCalls();

  // Writes one response as one line. A response that cannot be encoded is replaced by an internal
  // error for the same id, so that no request goes unanswered.
  void send(JSONRPCResponse response);

  // The revision to answer an initialize whose params hold `asked` (nothing: no string there).
  static std::string_view negotiate(const JSONValue* asked);
  // What a client of `revision` (one of knownProtocolVersions) is told beyond the oldest records.
  static MCPFeatures featuresOf(std::string_view revision);

 private:
  void refuseOverlong(std::string_view head);
  void handleToolsCall(const JSONRPCRequest& request);
  void cancel(const JSONRPCRequest& notification);
  JSONValue initializeResult(const JSONRPCRequest& request);

  const DaemonClient client_;
  const size_t maxLineBytes_;
  // The revision agreed at initialize; what tools/list and tool results show depends on it. Used by
  // the reading thread only.
  std::string_view protocolVersion_ = defaultProtocolVersion;

  ResponseWriter writer_;
  // Last, so that it is gone (its calls answered) before the writer its calls answer through.
  ToolCallRunner calls_;
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_MCP_SERVER_H_
