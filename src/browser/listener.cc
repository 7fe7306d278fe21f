#include "browser/listener.h"

#include <cstdio>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browser/http_session.h"

namespace nimbrel {

namespace asio = boost::asio;
using asio::ip::tcp;

PortState::PortState(std::shared_ptr<PageHub> hub, PortOptions options)
    : loop(std::make_shared<ListenerLoop>()),
      hub(std::move(hub)),
      admission(options.pageKey),
      options(std::move(options)),
      budget(std::make_shared<ByteBudget>(this->options.limits.byteBudget,
                                          this->options.limits.pageWait)),
      unprovenPool(std::make_shared<ByteBudget>(this->options.limits.unprovenPool)),
      connections(std::make_shared<ConnectionTable>(loop->context(),
                                                    this->options.limits.maxConnections,
                                                    this->options.limits.requestDeadline)) {}

PageChannel::HubAccess PortState::hubAccess() {
  return [weak = weak_from_this()]() -> std::shared_ptr<PageHub> {
    auto port = weak.lock();
    return port && port->alive ? port->hub : nullptr;
  };
}

void PortState::note(const std::string& line) const {
  if (options.note) {
    options.note(line);
  } else {
    std::fprintf(stderr, "browser listener: %s\n", line.c_str());
  }
}

template <typename Task>
void Listener::runOnLoop(Task task) {
  std::promise<void> done;
  asio::post(port_->loop->context(), [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

// A socket listening on `endpoint`, or null with `ec` set. A v6 socket takes IPv6 only, so that
// it never stands in for the v4 address.
std::shared_ptr<tcp::acceptor> openAcceptor(asio::io_context& io, const tcp::endpoint& endpoint,
                                            boost::system::error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  // Lets the port be taken again at once after an earlier listener closed; Linux still refuses
  // it while another socket listens there.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  boost::system::error_code ignored;
  acceptor->close(ignored);
  return nullptr;
}

ProtocolError cannotListen(std::string_view address, uint16_t port,
                           const boost::system::error_code& ec) {
  return ProtocolError{ProtocolErrorCode::internalFailure,
                       "cannot listen on " + std::string(address) + ":" + std::to_string(port) +
                           ": " + ec.message(),
                       static_cast<std::error_code>(ec)};
}

// The machine has no IPv6 loopback: no IPv6 at all, or no ::1.
bool lacksIPv6Loopback(const boost::system::error_code& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == boost::system::errc::address_not_available;
}

}  // namespace

Status Listener::listen(uint16_t port) {
  // With port 0 the system picks a port free on 127.0.0.1, which some other program may hold
  // on [::1]: then another pick.
  constexpr int kPicks = 16;
  asio::io_context& io = port_->loop->context();
  for (int pick = 1;; ++pick) {
    boost::system::error_code ec;
    std::shared_ptr<Acceptor> v4 = openAcceptor(io, {asio::ip::address_v4::loopback(), port}, ec);
    if (!v4) return cannotListen("127.0.0.1", port, ec);
    const uint16_t bound = v4->local_endpoint(ec).port();
    std::shared_ptr<Acceptor> v6 = openAcceptor(io, {asio::ip::address_v6::loopback(), bound}, ec);
    std::vector<std::shared_ptr<Acceptor>> acceptors{v4};
    if (v6) {
      acceptors.push_back(v6);
    } else if (lacksIPv6Loopback(ec)) {
      port_->note("no IPv6 loopback on this machine (" + ec.message() +
                  "): serving pages on 127.0.0.1:" + std::to_string(bound) + " only");
    } else if (port == 0 && ec == asio::error::address_in_use && pick < kPicks) {
      boost::system::error_code ignored;
      v4->close(ignored);
      continue;
    } else if (ec == asio::error::address_in_use) {
      // Another program holds [::1] on this port. It can neither prove the page key nor, relaying
      // to us, give a road proof for [::1]: pages tell it nothing and use 127.0.0.1.
      port_->note("another program holds [::1]:" + std::to_string(bound) +
                  "; serving pages on 127.0.0.1:" + std::to_string(bound) +
                  " only (pages tell that program nothing)");
    } else {
      boost::system::error_code ignored;
      v4->close(ignored);
      return cannotListen("[::1]", bound, ec);
    }
    localPort_ = bound;
    runOnLoop([&] {
      closeAcceptors();
      acceptors_ = std::move(acceptors);
      for (const std::shared_ptr<Acceptor>& acceptor : acceptors_) accept(acceptor);
    });
    return {};
  }
}

void Listener::stop() {
  runOnLoop([&] { closeAcceptors(); });
  localPort_ = 0;
}

void Listener::shutdown() {
  runOnLoop([&] {
    port_->alive = false;
    port_->connections->shutdown();
    closeAcceptors();
  });
}

void Listener::closeAcceptors() {
  for (const std::shared_ptr<Acceptor>& acceptor : acceptors_) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  acceptors_.clear();
}

void Listener::accept(std::shared_ptr<Acceptor> acceptor) {
  acceptor->async_accept([self = shared_from_this(), acceptor](boost::system::error_code ec,
                                                               tcp::socket socket) {
    PortState& port = *self->port_;
    if (!port.alive || !acceptor->is_open()) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of descriptors: wait a moment instead of spinning, then take connections again.
      auto timer = std::make_shared<asio::steady_timer>(port.loop->context(),
                                                        std::chrono::milliseconds(100));
      timer->async_wait([self, acceptor, timer](boost::system::error_code) {
        if (self->port_->alive && acceptor->is_open()) self->accept(acceptor);
      });
      return;
    }
    if (!ec) {
      // Commands and results are small writes that must leave at once, not wait for the
      // acknowledgement of the previous one.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<HTTPSession>(self->port_, std::move(socket));
      port.loop->track(session);
      if (port.connections->admit(session)) {
        session->start();
      } else {
        session->refuseFull();
      }
    }
    self->accept(acceptor);
  });
}

}  // namespace nimbrel
