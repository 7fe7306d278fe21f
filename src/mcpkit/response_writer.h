// The helper's two outputs: JSON-RPC responses, one line each, and diagnostics, each line
// beginning "[nimbrel-mcp] ".
//
// Each response is written whole, one line per write, so responses written from several threads
// never interleave. A response that cannot be encoded (a text in it is not valid UTF-8) is
// replaced by an internal error for the same id, so that no request goes unanswered. Safe to use
// from any thread; the descriptors must stay open while it is in use.
#ifndef NIMBREL_MCPKIT_RESPONSE_WRITER_H_
#define NIMBREL_MCPKIT_RESPONSE_WRITER_H_

#include <mutex>
#include <optional>
#include <string_view>

#include "mcpkit/json_rpc.h"

namespace nimbrel {

class ResponseWriter {
 public:
  // When `outputFd` is a pipe, widens it so that a response of megabytes goes in at once rather
  // than in turns with the client's reads.
  ResponseWriter(int outputFd, int errorFd);
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Writes one response as one line.
  void send(JSONRPCResponse response);
  // Answers `id` with a tool's result, as a client of a revision with `features` reads it.
  void sendToolResult(std::optional<JSONRPCId> id, MCPToolResult result, MCPFeatures features);
  // Writes one diagnostic line.
  void log(std::string_view message);

 private:
  const int outputFd_;
  const int errorFd_;
  std::mutex outputMutex_;  // one writer of output lines at a time
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_RESPONSE_WRITER_H_
