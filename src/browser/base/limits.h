// The bounds of the browser port, each written once: the port's number, what one request or
// page message may hold, what a result's JSON text may take, and what the connections together
// may hold (ConnectionLimitSettings, set by the user), and the errors of a result refused for
// its size or for room. The bottom of the port: it includes nothing of it. The connector
// (connector/connector.js) keeps its own copy of the result bound and its error text; a test
// holds that copy against these.
#ifndef NIMBREL_BROWSER_BASE_LIMITS_H_
#define NIMBREL_BROWSER_BASE_LIMITS_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/protocol_error.h"

namespace nimbrel {

// The port pages find the app on, on both loopback addresses.
inline constexpr uint16_t kDefaultPort = 47074;

// A connection's reads take at most this much at a time.
inline constexpr size_t kReadChunk = 64 * 1024;

// The most one request (head and body) or one WebSocket message from a page may hold.
inline constexpr size_t kMaxRequestBytes = 8 * 1024 * 1024;

// The most a result's value may take as JSON text: a message or post less room for what goes
// around the value (its command id and members, a post's head).
inline constexpr size_t kMaxValueJSONBytes = kMaxRequestBytes - 4096;

// The error of a command whose result passed the message or post limit.
inline constexpr std::string_view kResultTooLarge =
    "the result is larger than 8 MiB; return less (for example a slice or a summary)";

// The error of a command whose result came while the listener was full.
inline constexpr std::string_view kResultRefusedBusy =
    "the result could not be taken: Nimbrel is holding as much unfinished data from pages as it "
    "may; try again";

// A result refused before it is read whole, as the error that ends its command: too large for
// a message or post (its cause EMSGSIZE), or come while the listener was full (ENOBUFS). The
// cause tells them apart.
inline ProtocolError resultTooLarge() {
  return {ProtocolErrorCode::pageError, std::string(kResultTooLarge),
          std::make_error_code(std::errc::message_size)};
}
inline ProtocolError resultRefusedBusy() {
  return {ProtocolErrorCode::pageError, std::string(kResultRefusedBusy),
          std::make_error_code(std::errc::no_buffer_space)};
}
inline bool refusedForRoom(const ProtocolError& error) {
  return error.cause == std::errc::no_buffer_space;
}

// How long the port, going away, waits for pages to answer its WebSocket close frames.
inline constexpr std::chrono::milliseconds kGoodbyeGrace{200};

// What the port's connections may hold together; the user's settings (see the README's
// [limits]).
struct ConnectionLimitSettings {
  // Connections the listener holds at once, pages included.
  size_t maxConnections = 2048;
  // Of those, how many pages may never hold: kept for handshakes in progress and for the posts
  // of registered pages, so that no number of registered pages keeps the next tab from joining
  // or a joined tab on the fallback from answering. (The hub holds at most maxConnections -
  // keptFromPages pages; see maxPages().)
  size_t keptFromPages = 256;
  // Bytes held in unfinished requests and messages across all connections.
  size_t byteBudget = 64 * 1024 * 1024;
  // Time from connecting until a connection holds a page; one that has not by then (its request
  // never arrived whole, or it was answered and still lingers) is closed.
  std::chrono::steady_clock::duration requestDeadline = std::chrono::seconds(10);
  // Bytes held across all connections by requests whose head has not proved the page key. Each
  // such request may hold its head and a body of at most unprovenBodyBytes, from this pool only.
  size_t unprovenPool = 4 * 1024 * 1024;
  size_t unprovenBodyBytes = 64 * 1024;
  // How long a registered page's message that finds the byte budget full waits for room before
  // it is refused. Longer than requestDeadline, so that every request holding bytes when the
  // wait began has been closed by its end.
  std::chrono::steady_clock::duration pageWait = std::chrono::seconds(12);

  // The most pages the hub should hold for these limits.
  // (A small maxConnections keeps a quarter of itself.)
  size_t maxPages() const {
    return std::max<size_t>(1, maxConnections - std::min(keptFromPages, maxConnections / 4));
  }
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_BASE_LIMITS_H_
