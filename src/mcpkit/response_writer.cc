#include "mcpkit/response_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace nimbrel {

namespace {

constexpr std::string_view kUnencodable =
    "The helper could not encode its response: a text in it is not valid UTF-8";

// Writes all of `bytes`, retrying after interruptions. False when the descriptor is gone.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes the pieces one after another, as few calls as the descriptor takes them in.
bool writeAll(int fd, const std::vector<std::string>& pieces) {
  std::vector<iovec> parts;
  for (const std::string& piece : pieces) {
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  size_t first = 0;
  while (first < parts.size()) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
    ssize_t n = writev(fd, parts.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Skip what was written, leaving the rest of a piece cut short.
    while (first < parts.size() && static_cast<size_t>(n) >= parts[first].iov_len) {
      n -= static_cast<ssize_t>(parts[first].iov_len);
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + n;
      parts[first].iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

}  // namespace

ResponseWriter::ResponseWriter(int outputFd, int errorFd) : outputFd_(outputFd), errorFd_(errorFd) {
#ifdef F_SETPIPE_SZ
  // The most an unprivileged process may ask for by default; on anything but a pipe this fails
  // and changes nothing.
  (void)fcntl(outputFd_, F_SETPIPE_SZ, 1 << 20);
#endif
}

void ResponseWriter::send(JSONRPCResponse response) {
  std::optional<JSONRPCId> id = response.id();
  std::vector<std::string> pieces;
  if (!std::move(response).takeJSONPieces(pieces)) {
    log("failed to encode response: a text in it is not valid UTF-8");
    pieces.assign(1, std::string());
    JSONRPCError error{JSONRPCError::internalError, std::string(kUnencodable)};
    if (!JSONRPCResponse::failure(std::move(id), error).appendJSON(pieces[0])) {
      pieces[0].clear();  // the id itself cannot be written
      (void)JSONRPCResponse::failure(std::nullopt, std::move(error)).appendJSON(pieces[0]);
    }
  }
  pieces.back().push_back('\n');
  std::lock_guard guard(outputMutex_);
  (void)writeAll(outputFd_, pieces);
}

void ResponseWriter::sendToolResult(std::optional<JSONRPCId> id, MCPToolResult result,
                                    MCPFeatures features) {
  std::vector<std::string> pieces;
  if (std::move(result).takeJSONPieces(pieces, features)) {
    send(JSONRPCResponse::successJSON(std::move(id), std::move(pieces)));
  } else {
    send(JSONRPCResponse::failure(std::move(id),
                                  {JSONRPCError::internalError, std::string(kUnencodable)}));
  }
}

void ResponseWriter::log(std::string_view message) {
  std::string line = "[nimbrel-mcp] ";
  line += message;
  line += '\n';
  (void)writeAll(errorFd_, line);
}

}  // namespace nimbrel
