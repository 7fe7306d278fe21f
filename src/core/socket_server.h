// The application's Unix-domain socket: one request line in, one response line out, per connection.
//
// SocketServer prepares the folder, binds and guards the socket file, accepts connections and
// hands each request line to an asynchronous handler; it knows nothing of the messages. Its
// connections are served concurrently on its own thread, and a connection that waits for its
// handler holds no thread. start() and stop() may be called from any one thread at a time.
#ifndef NIMBREL_CORE_SOCKET_SERVER_H_
#define NIMBREL_CORE_SOCKET_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "protocol/protocol_error.h"
#include "protocol/socket_protocol.h"

namespace nimbrel {

class SocketServer {
 public:
  // Turns one request line (without line feed) into one response (without line feed) and hands
  // it to `reply`, exactly once, from any thread.
  using Handler = std::function<void(std::string request, std::function<void(std::string)> reply)>;

  // Largest request line accepted, and the size of each read.
  static constexpr size_t kMaxRequestBytes = SocketProtocol::kMaxRequestBytes;
  static constexpr size_t kReadChunk = 16384;
  static constexpr int kBacklog = 16;

  // A stopped server; nothing is touched on disk yet. `readTimeout` bounds each connection's
  // reading and writing (cut by timerWait()).
  SocketServer(std::string path, std::chrono::milliseconds readTimeout, Handler handler);
  ~SocketServer();  // stops the server
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Creates the folder (0700) and refuses one of another user or writable by others, replaces
  // any file at the path, binds (0600) and listens. Harmless when already running. A failed
  // step fails with internalFailure "<call> failed: <system text>" (e.g. "bind() failed: Address
  // already in use", "checkFolder() failed: <why>"); a path over 103 bytes with the error of
  // UnixSocketAddress::make. A failed start leaves no descriptor and no socket file of its own.
  Status start();

  // Stops accepting and removes the socket file if it is still the one start() bound (a file
  // that another program put there since is left alone). Connections in service finish their
  // exchange. Does nothing (and leaves the path alone) when not running.
  void stop();

  bool isRunning() const;
  const std::string& path() const { return path_; }

 private:
  class Connection;
  struct Listener;
  // Lets replies that come from other threads (a page's result, a timeout) reach the event loop
  // only while it exists: the server closes it before the loop goes.
  struct ReplyGate {
    std::mutex lock;
    bool open = true;
  };

  void accept(std::shared_ptr<Listener> listener);

  const std::string path_;
  const std::chrono::steady_clock::duration readTimeout_;
  const Handler handler_;
  const std::shared_ptr<ReplyGate> gate_ = std::make_shared<ReplyGate>();

  // Run by one thread alone, so that handlers it posts itself skip the reactor's wake-up.
  boost::asio::io_context io_{1};
  std::thread thread_;  // runs io_ from the first start() on

  mutable std::mutex lock_;
  std::shared_ptr<Listener> listener_;  // the running listener, null when stopped
};

// Reads one request line from what has been gathered so far. Shared by the server and its tests.
struct RequestLineReader {
  enum class State { more, line, tooLong };
  // Appends a received chunk; `line` when a line feed has arrived (the line is in `gathered`
  // without it), `tooLong` past the limit, `more` otherwise.
  State append(const char* data, size_t size);
  std::string gathered;
};

}  // namespace nimbrel

#endif  // NIMBREL_CORE_SOCKET_SERVER_H_
