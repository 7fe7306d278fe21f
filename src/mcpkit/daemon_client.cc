#include "mcpkit/daemon_client.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "protocol/socket_protocol.h"

namespace nimbrel {

namespace {

constexpr std::string_view kNotRunning =
    "Nimbrel is not running. Start the Nimbrel app, then try again.";
constexpr size_t kReceiveBufferBytes = 65536;
constexpr std::string_view kResponseTooLong =
    "the app's response is longer than 64 MiB, the most the helper reads; ask for less (one "
    "page, or a smaller value)";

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

// Closes the socket on every way out of the round trip, and lends it to the call's canceller, if
// any, while it is open.
class SocketGuard {
 public:
  SocketGuard(int fd, CallCanceller* canceller) : fd_(fd), canceller_(canceller) {
    if (canceller_ != nullptr && !canceller_->attach(fd_)) {
      canceller_ = nullptr;
      attached_ = false;
    }
  }
  ~SocketGuard() {
    if (canceller_ != nullptr) canceller_->detach();
    close(fd_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  // False when the call was cancelled before its socket was opened.
  bool attached() const { return attached_; }

 private:
  int fd_;
  CallCanceller* canceller_;
  bool attached_ = true;
};

void applyTimeouts(int fd, double seconds) {
  const timeval tv = DaemonClient::timeoutValue(seconds);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Status writeAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, kSendFlags);
    if (n <= 0) return DaemonClient::transportFailure(errno, "send");
    sent += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> readLine(int fd) {
  // Received straight into the line, in steps as large as what the socket holds and growing
  // with the line: a value of megabytes takes a few large reads and no second copy.
  std::string line;
  size_t size = 0;  // bytes received so far
  for (;;) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    const size_t room = std::min(std::max({kReceiveBufferBytes, size, static_cast<size_t>(queued)}),
                                 DaemonClient::kMaxResponseBytes + 1 - size);
    line.resize(size + room);
    const ssize_t n = recv(fd, line.data() + size, room, 0);
    if (n < 0) return DaemonClient::transportFailure(errno, "recv");
    if (n == 0) {
      // The app was reached, so this is no sign that it is not running.
      if (size == 0) return internalFailure("the app closed the connection without responding");
      line.resize(size);
      return line;
    }
    const char* fresh = line.data() + size;
    const char* feed = static_cast<const char*>(std::memchr(fresh, '\n', static_cast<size_t>(n)));
    const size_t end = feed != nullptr ? static_cast<size_t>(feed - line.data())
                                       : size + static_cast<size_t>(n);
    if (end > DaemonClient::kMaxResponseBytes) {
      return internalFailure(std::string(kResponseTooLong));
    }
    if (feed != nullptr) {
      line.resize(end);  // bytes after the line feed are dropped
      return line;
    }
    size = end;
  }
}

// The user serving the socket `fd` is connected to.
Result<uid_t> peerOwner(int fd) {
#if defined(SO_PEERCRED)
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return internalFailure(std::string("getsockopt(SO_PEERCRED): ") + std::strerror(errno));
  }
  return credentials.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) {
    return internalFailure(std::string("getpeereid(): ") + std::strerror(errno));
  }
  return uid;
#endif
}

}  // namespace

void CallCanceller::cancel() {
  std::lock_guard guard(mutex_);
  cancelled_ = true;
  if (fd_ >= 0) (void)shutdown(fd_, SHUT_RDWR);
}

bool CallCanceller::cancelled() const {
  std::lock_guard guard(mutex_);
  return cancelled_;
}

bool CallCanceller::attach(int fd) {
  std::lock_guard guard(mutex_);
  if (cancelled_) return false;
  fd_ = fd;
  return true;
}

void CallCanceller::detach() {
  std::lock_guard guard(mutex_);
  fd_ = -1;
}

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
  return std::isfinite(seconds) && seconds >= 0.000001 && seconds < 9223372036854775808.0;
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
    case ETIMEDOUT: return internalFailure("timed out connecting to the app");
    default: return internalFailure(std::string("connect(): ") + std::strerror(err));
  }
}

ProtocolError DaemonClient::transportFailure(int err, std::string_view call) {
  // The connection was made, so the app was running: a closed end is reported as such.
  if (err == EPIPE || err == ECONNRESET) return internalFailure("the app closed the connection");
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
    return internalFailure("the app did not respond in time");
  }
  return internalFailure(std::string(call) + "(): " + std::strerror(err));
}

Status DaemonClient::ownerCheck(uid_t owner, uid_t self) {
  if (owner == self) return {};
  return internalFailure("the socket is served by another user (uid " + std::to_string(owner) +
                  "), not by your own Nimbrel app; nothing was sent to it");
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
    return internalFailure("the wait for the app must be a positive number of seconds");
  }
  struct stat info;
  if (stat(socketPath_.c_str(), &info) != 0) return appNotRunning();

  const int fd = socket(AF_UNIX, kSocketType, 0);
  if (fd < 0) return internalFailure(std::string("socket(): ") + std::strerror(errno));
  SocketGuard guard(fd, canceller_);
  if (!guard.attached()) return internalFailure("the call was cancelled");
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
  // Code sent to a socket someone else serves would run wherever they like: check before sending.
  Result<uid_t> owner = peerOwner(fd);
  if (!owner.ok()) return owner.error();
  if (Status own = ownerCheck(owner.value(), geteuid()); !own.ok()) return own.error();

  std::string line;
  line.reserve(request.size() + 1);
  line.append(request);
  line.push_back('\n');
  if (Status written = writeAll(fd, line); !written.ok()) return written.error();
  return readLine(fd);
}

}  // namespace nimbrel
