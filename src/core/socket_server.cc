#include "core/socket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <limits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/app_folder.h"
#include "protocol/protocol_error.h"
#include "protocol/socket_protocol.h"
#include "protocol/timer_wait.h"

namespace nimbrel {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// A failed start-up step, as "<call> failed: <text>".
ProtocolError stepFailure(const std::string& call, const std::string& text) {
  return ProtocolError{ProtocolErrorCode::internalFailure, call + " failed: " + text};
}
ProtocolError stepFailure(const std::string& call, int error) {
  return stepFailure(call, std::strerror(error));
}

// Passing accept failures caused by exhausted resources; the loop waits a moment before retrying.
bool isResourceShortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

RequestLineReader::State RequestLineReader::append(const char* data, size_t size) {
  if (const void* nl = std::memchr(data, '\n', size)) {
    gathered.append(data, static_cast<const char*>(nl) - data);
    return State::line;
  }
  gathered.append(data, size);
  return gathered.size() > SocketServer::kMaxRequestBytes ? State::tooLong : State::more;
}

// The listening socket of one running period, with the strand that owns every operation on it.
struct SocketServer::Listener {
  explicit Listener(asio::io_context& io)
      : strand(asio::make_strand(io)), acceptor(strand), backoff(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  stream_protocol::acceptor acceptor;
  asio::steady_timer backoff;
  bool closed = false;  // set on the strand when stop() closes the acceptor
  // The socket file this listener bound, so that stop() removes that file and no other.
  dev_t fileDevice = 0;
  ino_t fileInode = 0;
};

// One accepted connection: reads a request line, waits for the handler, writes the response.
// All of its handlers run on its own strand.
class SocketServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr int kSendBufferBytes = 4 << 20;
  // Responses up to this size fit the socket's default send buffer.
  static constexpr size_t kSmallResponseBytes = 64 * 1024;

  Connection(stream_protocol::socket socket, std::chrono::steady_clock::duration timeout,
             const Handler& handler, std::shared_ptr<ReplyGate> gate)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        timeout_(timeout),
        handler_(handler),
        gate_(std::move(gate)) {}

  void start() {
    // The socket's own calls never block the thread: the waits are asio's, under the timeout.
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return close();
    // The helper writes its request as soon as it connects, so it is usually here already: then
    // it is taken at once, with no timer armed and no wait.
    const size_t n = socket_.read_some(asio::buffer(chunk_, kReadChunk), ec);
    if (ec == asio::error::would_block) return read();
    onRead(ec, n);
  }

 private:
  void read() {
    armTimer();
    socket_.async_read_some(
        asio::buffer(chunk_, kReadChunk),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(const error_code& ec, size_t n) {
    if (ec == asio::error::eof) {
      // The peer ended its side: what was gathered is the request, if anything.
      if (reader_.gathered.empty()) return close();
      return dispatch();
    }
    if (ec) return close();
    switch (reader_.append(chunk_, n)) {
      case RequestLineReader::State::line: return dispatch();
      case RequestLineReader::State::tooLong: return close();
      case RequestLineReader::State::more: return read();
    }
  }

  void dispatch() {
    timer_.cancel();
    // The timer holds the connection while the handler works; the reply refers to it weakly, so
    // a connection never outlives the server's event loop.
    awaitingReply_ = true;
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    timer_.async_wait([self = shared_from_this()](const error_code&) { self->onReplyWait(); });
    // The reply holds nothing of the loop's (not even an executor) but through the gate.
    std::weak_ptr<Connection> weak = weak_from_this();
    handler_(std::move(reader_.gathered), [weak, gate = gate_](std::string response) {
      std::lock_guard guard(gate->lock);
      if (!gate->open) return;  // the server and its loop are going away
      if (auto self = weak.lock()) self->takeReply(std::move(response));
    });
  }

  // On the thread that replies. A small response goes out from here when the socket takes it
  // whole, without waiting for the server's thread to wake: the helper has it one hand-off
  // sooner. The rest of a response, and the close, follow on the connection's strand. Nothing
  // else touches the socket meanwhile: only the reply's wait is under way.
  void takeReply(std::string response) {
    response += '\n';
    size_t sent = 0;
    if (response.size() <= kSmallResponseBytes) {
      const ssize_t n = ::send(socket_.native_handle(), response.data(), response.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent = static_cast<size_t>(n);
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), response = std::move(response), sent]() mutable {
                 self->response_ = std::move(response);
                 self->written_ = sent;
                 self->timer_.cancel();
               });
  }

  void onReplyWait() {
    if (!awaitingReply_ || response_.empty()) return;  // shut down before the reply came
    awaitingReply_ = false;
    write();
  }

  void write() {
    if (written_ == response_.size()) return close();
    error_code ec;
    if (written_ == 0 && response_.size() > kSmallResponseBytes) {
      // Room for a response of megabytes in the socket at once: written in one go, not in turns
      // with the helper's reads.
      socket_.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
    }
    // What the socket takes now is written at once; only the rest waits, under the timeout.
    written_ += socket_.write_some(
        asio::buffer(response_.data() + written_, response_.size() - written_), ec);
    if (written_ == response_.size()) return close();
    if (ec && ec != asio::error::would_block) return close();
    armTimer();
    socket_.async_wait(stream_protocol::socket::wait_write,
                       [self = shared_from_this()](const error_code& ec) {
                         if (ec) return self->close();
                         self->write();
                       });
  }

  // Bounds the next read or write by the timeout, as a socket's own receive and send timeouts do.
  void armTimer() {
    timer_.expires_after(timeout_);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && !self->awaitingReply_) {
        error_code ignored;
        self->socket_.cancel(ignored);
      }
    });
  }

  void close() {
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  stream_protocol::socket socket_;
  asio::steady_timer timer_;
  const std::chrono::steady_clock::duration timeout_;
  const Handler& handler_;
  const std::shared_ptr<ReplyGate> gate_;
  RequestLineReader reader_;
  char chunk_[kReadChunk];
  bool awaitingReply_ = false;
  std::string response_;
  size_t written_ = 0;
};

SocketServer::SocketServer(std::string path, std::chrono::milliseconds readTimeout,
                           Handler handler)
    : path_(std::move(path)), readTimeout_(timerWait(readTimeout)), handler_(std::move(handler)) {}

SocketServer::~SocketServer() {
  {
    std::lock_guard guard(gate_->lock);
    gate_->open = false;
  }
  stop();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Status SocketServer::start() {
  std::lock_guard guard(lock_);
  if (listener_) return {};

  if (const std::string parent = AppFolder::parentOf(path_); !parent.empty()) {
    if (Status made = AppFolder::create(parent); !made.ok()) {
      return stepFailure("createDirectory()", made.error().message);
    }
    if (Status usable = AppFolder::check(parent); !usable.ok()) {
      return stepFailure("checkFolder()", usable.error().message);
    }
  }
  ::unlink(path_.c_str());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return stepFailure("socket()", errno);
  Result<sockaddr_un> address = UnixSocketAddress::make(path_);
  if (!address.ok()) {
    ::close(fd);
    return address.error();
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0) {
    const int error = errno;
    ::close(fd);
    return stepFailure("bind()", error);
  }
  if (::chmod(path_.c_str(), SocketProtocol::socketMode) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path_.c_str());
    return stepFailure("chmod()", error);
  }
  if (::listen(fd, kBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path_.c_str());
    return stepFailure("listen()", error);
  }

  auto listener = std::make_shared<Listener>(io_);
  struct stat bound {};
  if (::lstat(path_.c_str(), &bound) == 0) {
    listener->fileDevice = bound.st_dev;
    listener->fileInode = bound.st_ino;
  }
  listener->acceptor.assign(stream_protocol(), fd);
  listener_ = listener;
  if (!thread_.joinable()) {
    // The loop keeps running between stops and starts; connections in service outlive a stop.
    // One thread serves them all: its handlers only read, hand on and write, and a second
    // thread would cost each call more hand-offs between the two than it gains.
    auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        io_.get_executor());
    thread_ = std::thread([this, work] { io_.run(); });
  }
  asio::post(listener->strand, [this, listener] { accept(listener); });
  return {};
}

void SocketServer::accept(std::shared_ptr<Listener> listener) {
  if (listener->closed) return;
  listener->acceptor.async_accept(
      asio::make_strand(io_), [this, listener](const error_code& ec, stream_protocol::socket socket) {
        // Runs on the listener's strand.
        if (listener->closed || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor) {
          return;
        }
        if (!ec) {
          std::make_shared<Connection>(std::move(socket), readTimeout_, handler_, gate_)->start();
        } else if (isResourceShortage(ec)) {
          // Out of descriptors: pending connections stay queued until some are freed.
          listener->backoff.expires_after(std::chrono::milliseconds(50));
          listener->backoff.async_wait([this, listener](const error_code& wait) {
            if (!wait) accept(listener);
          });
          return;
        }
        // Any other failure (a peer that gave up before it was accepted) passes.
        accept(listener);
      });
}

void SocketServer::stop() {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard guard(lock_);
    listener = std::move(listener_);
  }
  if (!listener) return;
  std::promise<void> closed;
  asio::post(listener->strand, [&closed, listener] {
    listener->closed = true;
    error_code ignored;
    ::shutdown(listener->acceptor.native_handle(), SHUT_RDWR);
    listener->backoff.cancel();
    listener->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  // Another program may have replaced the file since start(); its socket is not ours to remove.
  struct stat current {};
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == listener->fileDevice &&
      current.st_ino == listener->fileInode) {
    ::unlink(path_.c_str());
  }
}

bool SocketServer::isRunning() const {
  std::lock_guard guard(lock_);
  return listener_ != nullptr;
}

}  // namespace nimbrel
