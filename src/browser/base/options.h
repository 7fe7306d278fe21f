// What the browser port is set up with (BrowserListener's Options). Set once when the listener
// is made, then only read.
#ifndef NIMBREL_BROWSER_BASE_OPTIONS_H_
#define NIMBREL_BROWSER_BASE_OPTIONS_H_

#include <chrono>
#include <functional>
#include <string>

#include "browser/base/limits.h"

namespace nimbrel {

struct PortOptions {
  // How often an open stream gets a ping comment and an open WebSocket a ping.
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(15);
  // Whether GET /ws upgrades to a WebSocket; without it the route answers 404, as an older
  // application would, and pages fall back to event streams.
  bool webSockets = true;
  // The page key (see PageKey) that pages must prove they hold in the handshake before they
  // join (see browser/join/handshake.h); it never travels itself. An empty key admits no page.
  std::string pageKey;
  // Connections held at once, time to send a request, bytes held in unfinished requests and
  // messages.
  ConnectionLimitSettings limits;
  // Whether pages are asked to show their badge (the "badge" of the welcome and of the
  // register answer; see browser/join/handshake.h).
  bool pageBadge = true;
  // Where the listener's lines for the log go (serving without an IPv6 loopback, say); unset,
  // they go to standard error. Called from the thread that called start().
  std::function<void(const std::string& line)> note;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_BASE_OPTIONS_H_
