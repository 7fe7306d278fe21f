// What the browser listener and every connection it accepted share: the loop, the hub, the
// admission rules, the options and the bounds. Made by the listener; connections keep it alive
// as long as they need it.
//
// Everything but `alive`, the handshake's tables and the admission's page key is set at
// construction and then only read. `alive`, `nonces` and `tokens` belong to the loop thread; the key is replaced on the loop thread when the user resets
// it (see BrowserListener::replaceKey), and Admission guards it for readers on other threads.
#ifndef NIMBREL_BROWSER_PORT_STATE_H_
#define NIMBREL_BROWSER_PORT_STATE_H_

#include <functional>
#include <memory>
#include <string>

#include "browser/join/admission.h"
#include "browser/base/options.h"
#include "browser/base/connection_limits.h"
#include "browser/join/handshake_tables.h"
#include "browser/base/listener_loop.h"
#include "browser/channel/page_channel.h"
#include "core/page_hub.h"

namespace nimbrel {

struct PortState : public std::enable_shared_from_this<PortState> {
  PortState(std::shared_ptr<PageHub> hub, PortOptions options);

  // The hub while the listener lives, for page channels, which may outlive it.
  PageChannel::HubAccess hubAccess();
  // The page key while the listener lives, for WebSocket handshakes; empty (no page proves
  // anything) once it is gone.
  std::function<std::string()> keyAccess() {
    return [weak = weak_from_this()]() -> std::string {
      auto port = weak.lock();
      return port && port->alive ? port->admission.key() : std::string();
    };
  }
  // Hands `line` to options.note, or writes it to standard error.
  void note(const std::string& line) const;

  const std::shared_ptr<ListenerLoop> loop;
  const std::shared_ptr<PageHub> hub;
  Admission admission;
  const PortOptions options;
  // What requests that proved the page key and registered pages may hold.
  const std::shared_ptr<ByteBudget> budget;
  // What requests hold until their head proves the key (see HTTPSession).
  const std::shared_ptr<ByteBudget> unprovenPool;
  const std::shared_ptr<ConnectionTable> connections;  // loop thread only
  bool alive = true;  // false once the listener is going away; loop thread only
  NonceTable nonces;  // the app nonces of POST /hello, waiting for POST /register
  TokenTable tokens;  // the fallback's per-connection tokens
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_PORT_STATE_H_
