#include "browser/browser_listener.h"

#include <future>

#include <boost/asio/post.hpp>

#include "browser/listener.h"
#include "browser/port_state.h"

namespace nimbrel {

BrowserListener::BrowserListener(std::shared_ptr<PageHub> hub, uint16_t port)
    : BrowserListener(std::move(hub), port, Options{}) {}

// `listener_` is built from `state_`, so `state_` must stay declared first.
BrowserListener::BrowserListener(std::shared_ptr<PageHub> hub, uint16_t port, Options options)
    : port_(port),
      state_(std::make_shared<PortState>(std::move(hub), std::move(options))),
      listener_(std::make_shared<Listener>(state_)) {}

BrowserListener::~BrowserListener() {
  listener_->shutdown();
  // Pages hear that the app goes away, so that their browsers let them back in at once when it
  // returns (Firefox holds back WebSockets to an address whose last ones ended abruptly).
  state_->loop->shutdown(kGoodbyeGrace);
}

uint16_t BrowserListener::localPort() const { return listener_->localPort(); }

Status BrowserListener::start() { return listener_->listen(port_); }

void BrowserListener::stop() { listener_->stop(); }

size_t BrowserListener::replaceKey(std::string pageKey) {
  std::packaged_task<size_t()> task([state = state_, key = std::move(pageKey)]() mutable {
    state->admission.replaceKey(std::move(key));
    // Nonces and tokens given out under the old key go too, or a page halfway through joining
    // could still finish.
    state->nonces.clear();
    state->tokens.clear();
    return state->hub->dropAll();
  });
  // Taken before the move below, which leaves `task` without a state.
  std::future<size_t> dropped = task.get_future();
  boost::asio::post(state_->loop->context(), std::move(task));
  return dropped.get();
}

}  // namespace nimbrel
