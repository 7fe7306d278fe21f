// The application's small HTTP/1.1 server for browser pages, on the loopback addresses 127.0.0.1
// and [::1] (one port, both addresses; see Listener).
//
// It serves the connector script, keeps one WebSocket or event stream open to each connected
// page (the page's sink in the hub), and takes command results and visibility changes. Every
// other connection carries one request and one response. Only pages that proved the page key in
// the handshake join (see browser/handshake.h and Admission). The parts: Listener accepts, HTTPSession reads one
// request and acts on it, EventStream and WebSocketSession are the page channels. What connections may hold (how many, for how long without a page,
// how many bytes in unfinished requests) is bounded by the ConnectionTable and ByteBudget of
// connection_limits.h. All its callbacks run on one loop thread, so the hub
// hears of connects, disconnects, visibility and results one at a time.
//
// start() and stop() are called from one thread (the application's main thread), never from the
// loop. Destroying the listener closes its connections and streams without telling the hub.
#ifndef NIMBREL_BROWSER_BROWSER_LISTENER_H_
#define NIMBREL_BROWSER_BROWSER_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/connection_limits.h"
#include "core/page_hub.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

class Listener;
struct PortState;

class BrowserListener {
 public:
  static constexpr uint16_t defaultPort = 47074;
  static constexpr size_t kReadChunk = 65536;
  static constexpr size_t kMaxRequestBytes = 8 * 1024 * 1024;
  // How long the listener, going away, waits for pages to answer its WebSocket close frames.
  static constexpr std::chrono::milliseconds kGoodbyeGrace{200};

  struct Options {
    // How often an open stream gets a ping comment and an open WebSocket a ping.
    std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(15);
    // Whether GET /ws upgrades to a WebSocket; without it the route answers 404, as an older
    // application would, and pages fall back to event streams.
    bool webSockets = true;
    // The page key (see PageKey) that pages must prove they hold in the handshake before they
    // join (see browser/handshake.h); it never travels itself. An empty key admits no page.
    std::string pageKey;
    // Connections held at once, time to send a request, bytes held in unfinished requests and
    // messages.
    ConnectionLimitSettings limits;
    // Whether pages are asked to show their badge (the "badge" of the welcome and of the
    // register answer; see browser/handshake.h).
    bool pageBadge = true;
    // Where the listener's lines for the log go (serving without an IPv6 loopback, say); unset,
    // they go to standard error. Called from the thread that called start().
    std::function<void(const std::string& line)> note;
  };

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

  // A response head: "HTTP/1.1 <status>", the three cross-origin lines, then `headers` (each
  // "Name: value" without a line end), every line ended by CR LF, then an empty line. With a
  // `credentialedOrigin`, the head lets that origin alone read the answer of a request made with
  // credentials (as a stream opened withCredentials is).
  static std::string head(std::string_view status, const std::vector<std::string>& headers,
                          const std::optional<std::string>& credentialedOrigin = std::nullopt);

 private:
  uint16_t port_;
  std::shared_ptr<PortState> state_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_BROWSER_LISTENER_H_
