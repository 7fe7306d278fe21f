// The browser port's acceptor: takes connections on both loopback addresses, 127.0.0.1 and
// [::1], admits them into the connection table (which caps them and closes those that become no
// page in time) and gives each one an HTTPSession. Out of descriptors, it pauses instead of
// spinning.
//
// Browsers may try either address for "localhost": the listener holds both. When another program
// holds [::1] on the port, or the machine has no IPv6 loopback, it serves on 127.0.0.1 alone,
// with a note: pages speak only to a program that proves the page key and a road proof for the
// very address they asked (see PageProof::roadProof), which a relay on [::1] cannot give.
//
// listen(), stop() and shutdown() are called from one thread that is not the loop's; accepting
// runs on the loop.
#ifndef NIMBREL_BROWSER_LISTENER_H_
#define NIMBREL_BROWSER_LISTENER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "browser/port_state.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(std::shared_ptr<PortState> port) : port_(std::move(port)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on 127.0.0.1:`port` and [::1]:`port` in place of any earlier sockets, returning
  // once they listen; the error names the address and the reason when it cannot (then nothing
  // listens). Port 0 takes a port free on both.
  Status listen(uint16_t port);
  // Stops accepting; connections already accepted stay.
  void stop();
  // Stops accepting and closes every connection without telling the hub (the listener is going
  // away). Later connections' callbacks find the port no longer alive.
  void shutdown();

  // The port the socket is bound to while listening; 0 otherwise.
  uint16_t localPort() const { return localPort_.load(); }

 private:
  using Acceptor = boost::asio::ip::tcp::acceptor;

  // Runs `task` on the loop and waits for it. Not from the loop thread.
  template <typename Task>
  void runOnLoop(Task task);
  // Loop thread only.
  void accept(std::shared_ptr<Acceptor> acceptor);
  void closeAcceptors();

  const std::shared_ptr<PortState> port_;
  std::atomic<uint16_t> localPort_{0};
  std::vector<std::shared_ptr<Acceptor>> acceptors_;  // loop thread only
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_LISTENER_H_
