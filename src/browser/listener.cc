#include "browser/listener.h"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browser/http_session.h"

namespace nimbrel {

namespace asio = boost::asio;
using asio::ip::tcp;

PortState::PortState(std::shared_ptr<PageHub> hub, BrowserListener::Options options)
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

template <typename Task>
void Listener::runOnLoop(Task task) {
  std::promise<void> done;
  asio::post(port_->loop->context(), [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

Status Listener::listen(uint16_t port) {
  auto acceptor = std::make_shared<Acceptor>(port_->loop->context());
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  // Lets the port be taken again at once after an earlier listener closed; Linux still refuses
  // it while another socket listens there.
  if (!ec) acceptor->set_option(Acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return ProtocolError{ProtocolErrorCode::internalFailure,
                         "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             ec.message()};
  }
  localPort_ = acceptor->local_endpoint(ec).port();
  runOnLoop([&] {
    closeAcceptor();
    acceptor_ = acceptor;
    accept(acceptor);
  });
  return {};
}

void Listener::stop() {
  runOnLoop([&] { closeAcceptor(); });
  localPort_ = 0;
}

void Listener::shutdown() {
  runOnLoop([&] {
    port_->alive = false;
    port_->connections->shutdown();
    closeAcceptor();
  });
}

void Listener::closeAcceptor() {
  if (!acceptor_) return;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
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
      if (port.connections->admit(session)) session->start();
    }
    self->accept(acceptor);
  });
}

}  // namespace nimbrel
