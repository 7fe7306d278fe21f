// Constants both programs agree on, and the socket address built from a path.
#ifndef NIMBREL_PROTOCOL_SOCKET_PROTOCOL_H_
#define NIMBREL_PROTOCOL_SOCKET_PROTOCOL_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol_error.h"

namespace nimbrel {

namespace SocketProtocol {

// The socket's place below the user's home directory.
inline constexpr std::string_view kSocketRelativePath =
    "Library/Application Support/Nimbrel/daemon.sock";

// Owner read and write only.
inline constexpr uint16_t socketMode = 0600;

// Longest request line the app reads, line feed not counted; it closes the connection on a longer
// one, so the helper refuses to send one.
inline constexpr size_t kMaxRequestBytes = 1048576;

// What a page gets to run code when a request names no timeout.
inline constexpr int64_t defaultEvalTimeoutMs = 30000;

// The home directory ($HOME, else the password database) joined with kSocketRelativePath.
// Worked out again on every call; safe from any thread.
std::string defaultSocketPath();

// The current user's home directory, without a trailing slash; empty when none is known.
std::string homeDirectory();

}  // namespace SocketProtocol

namespace UnixSocketAddress {

// Longest path, in UTF-8 bytes, that any platform's address record can hold with its final zero.
inline constexpr size_t kMaxPathBytes = 103;

// The filled address for `path`. Pass sizeof(sockaddr_un) as its length to bind() or connect().
// Fails with internalFailure for a path over kMaxPathBytes bytes.
Result<sockaddr_un> make(std::string_view path);

}  // namespace UnixSocketAddress

}  // namespace nimbrel

#endif  // NIMBREL_PROTOCOL_SOCKET_PROTOCOL_H_
