// The application's small HTTP/1.1 server for browser pages, on the loopback addresses 127.0.0.1
// and [::1] (one port, both addresses; see Listener).
//
// It serves the connector script, keeps one WebSocket or event stream open to each connected
// page (the page's sink in the hub), and takes command results and visibility changes. Every
// other connection carries one request and one response. Only pages that proved the page key in
// the handshake join (see browser/join/handshake.h and Admission). The parts: Listener accepts,
// HTTPSession reads one request and acts on it, EventStream and WebSocketSession are the page
// channels. What connections may hold (how many, for how long without a page, how many bytes in
// unfinished requests) is bounded by the ConnectionTable and ByteBudget of
// browser/base/connection_limits.h, each bound written once in browser/base/limits.h. All its
// callbacks run on one loop thread, so the hub hears of connects, disconnects, visibility and
// results one at a time.
//
// start() and stop() are called from one thread (the application's main thread), never from the
// loop. Destroying the listener closes its connections and streams without telling the hub.
#ifndef NIMBREL_BROWSER_BROWSER_LISTENER_H_
#define NIMBREL_BROWSER_BROWSER_LISTENER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "browser/base/limits.h"
#include "browser/base/options.h"
#include "core/page_hub.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

class Listener;
struct PortState;

class BrowserListener {
 public:
  // The port pages find the app on (its one value is in browser/base/limits.h).
  static constexpr uint16_t defaultPort = kDefaultPort;
  // What the port is set up with (browser/base/options.h).
  using Options = PortOptions;

  // Does not listen yet. Port 0 takes any free port (see localPort()).
  BrowserListener(std::shared_ptr<PageHub> hub, uint16_t port = defaultPort);
  BrowserListener(std::shared_ptr<PageHub> hub, uint16_t port, Options options);
  ~BrowserListener();
  BrowserListener(const BrowserListener&) = delete;
  BrowserListener& operator=(const BrowserListener&) = delete;

  // Listens on 127.0.0.1:port and [::1]:port, returning once both listen. Fails with
  // internalFailure "cannot listen on 127.0.0.1:<port>: <reason>", or "cannot listen on
  // [::1]:<port>: <reason>", and then serves on neither. When another program holds [::1]:port,
  // or the machine has no IPv6 loopback, it serves on 127.0.0.1 alone, with a note. May follow
  // stop().
  Status start();

  // Stops accepting. Connections already accepted, event streams included, stay open.
  void stop();

  // The user reset the page key: from now on only `pageKey` admits a page, and every page that
  // joined before is dropped (PageHub::dropAll: its waiting commands end, and its channel tells
  // it to join again). Both happen in one turn of the loop, between any two requests, so no page
  // joins with the old key afterwards. Returns how many pages were dropped. Waits for the loop:
  // not from the loop thread.
  size_t replaceKey(std::string pageKey);

  uint16_t port() const { return port_; }
  // The port the socket is bound to while serving; 0 otherwise.
  uint16_t localPort() const;

 private:
  uint16_t port_;
  std::shared_ptr<PortState> state_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_BROWSER_LISTENER_H_
