#include "mcpkit/daemon_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "protocol/socket_protocol.h"

namespace nimbrel {

namespace {

constexpr std::string_view kNotRunning =
    "Nimbrel is not running. Start the Nimbrel app, then try again.";
constexpr size_t kReceiveBufferBytes = 65536;

#ifdef SOCK_CLOEXEC
constexpr int kSocketType = SOCK_STREAM | SOCK_CLOEXEC;
#else
constexpr int kSocketType = SOCK_STREAM;
#endif

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer gives EPIPE, not a fatal SIGPIPE
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

ProtocolError internal(std::string message) {
  return {ProtocolErrorCode::internalFailure, std::move(message)};
}

// Closes the socket on every way out of the round trip.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() { close(fd_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void applyTimeouts(int fd, double seconds) {
  const timeval tv = DaemonClient::timeoutValue(seconds);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<ProtocolError> writeAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, kSendFlags);
    if (n <= 0) return DaemonClient::transportFailure(errno, "send");
    sent += static_cast<size_t>(n);
  }
  return std::nullopt;
}

Result<std::string> readLine(int fd) {
  std::vector<char> buffer(kReceiveBufferBytes);
  std::string line;
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return DaemonClient::transportFailure(errno, "recv");
    if (n == 0) {
      if (line.empty()) return appNotRunning("the app closed the connection without responding");
      return line;
    }
    const char* begin = buffer.data();
    const char* end = begin + n;
    const char* feed = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(n)));
    line.append(begin, feed != nullptr ? feed : end);
    if (feed != nullptr) return line;  // bytes after the line feed are dropped
  }
}

}  // namespace

ProtocolError appNotRunning(std::string_view detail) {
  std::string message(kNotRunning);
  if (!detail.empty()) {
    message += " (";
    message += detail;
    message += ')';
  }
  return {ProtocolErrorCode::appNotRunning, std::move(message)};
}

bool DaemonClient::isUsableTimeout(double seconds) {
  return std::isfinite(seconds) && seconds > 0 && seconds < 9223372036854775808.0;
}

timeval DaemonClient::timeoutValue(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1000000.0);
  return tv;
}

ProtocolError DaemonClient::connectFailure(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:  // also what Linux reports for a file that is not a socket
    case ECONNRESET: return appNotRunning();
    case ENOTSOCK: return appNotRunning("the socket path is not a socket");
    case ETIMEDOUT: return internal("timed out connecting to the app");
    default: return internal(std::string("connect(): ") + std::strerror(err));
  }
}

ProtocolError DaemonClient::transportFailure(int err, std::string_view call) {
  if (err == EPIPE || err == ECONNRESET) return appNotRunning("the app closed the connection");
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
    return internal("the app did not respond in time");
  }
  return internal(std::string(call) + "(): " + std::strerror(err));
}

Result<ProtocolResponse> DaemonClient::send(const ProtocolRequest& request,
                                            std::optional<double> timeout) const {
  Result<std::string> encoded = request.encoded();
  if (!encoded.ok()) return encoded.error();
  Result<std::string> line = roundTrip(encoded.value(), timeout.value_or(timeout_));
  if (!line.ok()) return line.error();
  return ProtocolResponse::decode(line.value());
}

Result<std::string> DaemonClient::roundTrip(std::string_view request, double timeout) const {
  // A wait that cannot become a socket time value is refused before anything is opened.
  if (!isUsableTimeout(timeout)) {
    return internal("the wait for the app must be a positive number of seconds");
  }
  struct stat info;
  if (stat(socketPath_.c_str(), &info) != 0) return appNotRunning();

  const int fd = socket(AF_UNIX, kSocketType, 0);
  if (fd < 0) return internal(std::string("socket(): ") + std::strerror(errno));
  SocketGuard guard(fd);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  applyTimeouts(fd, timeout);

  Result<sockaddr_un> address = UnixSocketAddress::make(socketPath_);
  if (!address.ok()) return address.error();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0) {
    return connectFailure(errno);
  }

  std::string line;
  line.reserve(request.size() + 1);
  line.append(request);
  line.push_back('\n');
  if (std::optional<ProtocolError> failed = writeAll(fd, line)) return *failed;
  return readLine(fd);
}

}  // namespace nimbrel
