// The helper's main loop: MCP over JSON-RPC 2.0, one message per line on standard input and
// output.
//
// Reads a line, answers initialize, tools/list, tools/call and ping, ignores notifications, and
// writes each response as one line in one write. A tool call is finished and answered before the
// next line is read. Diagnostics go to the error descriptor, each line beginning
// "[nimbrel-mcp] ". One instance per process, used from one thread.
#ifndef NIMBREL_MCPKIT_MCP_SERVER_H_
#define NIMBREL_MCPKIT_MCP_SERVER_H_

#include <unistd.h>

#include <string_view>

#include "mcpkit/daemon_client.h"
#include "mcpkit/json_rpc.h"

namespace nimbrel {

class MCPServer {
 public:
  static constexpr std::string_view serverName = "nimbrel";
  static constexpr std::string_view serverVersion = "0.1.0";
  // The protocol revision answered to an initialize that names none.
  static constexpr std::string_view defaultProtocolVersion = "2024-11-05";

  // Responses go to `outputFd`, diagnostics to `errorFd`; both must stay open while serving.
  MCPServer(DaemonClient client, int outputFd = STDOUT_FILENO, int errorFd = STDERR_FILENO)
      : client_(std::move(client)), outputFd_(outputFd), errorFd_(errorFd) {}
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  // Serves the lines of `inputFd` until it ends. A last line without a line feed is served too.
  void run(int inputFd = STDIN_FILENO);

  // Handles one non-empty line completely, including its tool call and its response.
  void handle(std::string_view line);

 private:
  void handleToolsCall(const JSONRPCRequest& request);
  JSONValue initializeResult(const JSONRPCRequest& request) const;
  void send(const JSONRPCResponse& response);
  void log(std::string_view message);

  const DaemonClient client_;
  const int outputFd_;
  const int errorFd_;
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_MCP_SERVER_H_
