// A raw client of a loopback port for tests that write requests byte by byte and read what comes
// back: the app's port for browser pages, or a listener on a free port. It keeps every byte it
// received, so that a test can look again at what came before. Every read waits at most the time
// it is given. One thread at a time.
#ifndef NIMBREL_TESTS_SUPPORT_LOOPBACK_CLIENT_H_
#define NIMBREL_TESTS_SUPPORT_LOOPBACK_CLIENT_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::testing {

class LoopbackClient {
 public:
  // Connects to 127.0.0.1:`port` ([::1] with AF_INET6); connected() tells whether it did. A
  // client that did not connect reads nothing and counts as closed by its peer.
  explicit LoopbackClient(uint16_t port, int family = AF_INET);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes`; stops quietly when the peer has gone.
  void send(std::string_view bytes);

  // Reads until `needle` has arrived at or after offset `from` of the bytes received, the peer
  // closes, or `timeout` passes. Everything received so far.
  const std::string& readUntil(std::string_view needle,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5),
                               size_t from = 0);
  // Reads as readUntil() does; whether `needle` arrived.
  bool arrived(std::string_view needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until a `needle` arrives after what was received before this call; only what arrived
  // during it.
  std::string readNext(std::string_view needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the peer closes or `timeout` passes. Everything received.
  const std::string& readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything received so far, without reading.
  const std::string& received() const { return received_; }

  // Whether the peer closes within `timeout`; the bytes it sent before are left unread.
  bool closedWithin(std::chrono::milliseconds timeout);
  // Whether a read found the end of the stream.
  bool closedByPeer() const { return closed_; }

 private:
  // Appends what arrives first, waiting until `deadline`; false on time-out or at the end of
  // the stream.
  bool readSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace nimbrel::testing

#endif  // NIMBREL_TESTS_SUPPORT_LOOPBACK_CLIENT_H_
