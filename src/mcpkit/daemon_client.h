// The helper's road to the Nimbrel application: one request and one response per connection.
//
// Every call opens a fresh connection to the application's Unix socket, writes one request line,
// reads one response line and closes the connection. Every failure on the way becomes a
// ProtocolError whose message is written for the person reading the assistant's answer. A plain
// value holding no connection; copies may be used from any thread.
#ifndef NIMBREL_MCPKIT_DAEMON_CLIENT_H_
#define NIMBREL_MCPKIT_DAEMON_CLIENT_H_

#include <sys/time.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

// "Nimbrel is not running. Start the Nimbrel app, then try again.", with " (detail)" appended when
// `detail` is not empty.
ProtocolError appNotRunning(std::string_view detail = {});

// Lets another thread end a call's round trip early: cancel() shuts down the socket the call is
// waiting on (or the one it opens next), so its send or receive returns at once. Shared between
// the thread running the call and the one cancelling it.
class CallCanceller {
 public:
  CallCanceller() = default;
  CallCanceller(const CallCanceller&) = delete;
  CallCanceller& operator=(const CallCanceller&) = delete;

  void cancel();
  bool cancelled() const;

  // For the round trip: records its socket, false when the call was cancelled already.
  bool attach(int fd);
  // For the round trip: forgets the socket before it is closed, so that cancel() never touches a
  // descriptor that was reused meanwhile.
  void detach();

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;            // guarded by mutex_
  bool cancelled_ = false;  // guarded by mutex_
};

class DaemonClient {
 public:
  // `timeout`: seconds to wait on each socket send or receive when a call names no wait of its own.
  DaemonClient(std::string socketPath, double timeout)
      : socketPath_(std::move(socketPath)), timeout_(timeout) {}

  const std::string& socketPath() const { return socketPath_; }
  double timeout() const { return timeout_; }

  // A copy whose round trips `canceller` can end; it must outlive the copy's calls.
  DaemonClient cancellableBy(CallCanceller* canceller) const {
    DaemonClient copy = *this;
    copy.canceller_ = canceller;
    return copy;
  }

  // Encodes `request`, runs one round trip waiting `timeout` seconds (else the client's own) on
  // each send and receive, and decodes the response line. A response that reports a failure is a
  // success here; failures of the call itself come back as the ProtocolError.
  Result<ProtocolResponse> send(const ProtocolRequest& request,
                                std::optional<double> timeout = std::nullopt) const;

  // The longest response line read. Past it the round trip fails at once instead of holding
  // whatever the app (or a program posing as it) sends.
  static constexpr size_t kMaxResponseBytes = size_t{64} << 20;

  // One round trip: the response line without its line feed. `request` goes out with one line
  // feed appended. A line over kMaxResponseBytes is an internal failure that says so.
  Result<std::string> roundTrip(std::string_view request, double timeout) const;

  // Whether `seconds` can bound a socket wait: finite, at least one microsecond (a shorter wait
  // would become a zero time value, which means no limit at all), whole seconds within int64.
  static bool isUsableTimeout(double seconds);
  // The socket time value for `seconds`: whole seconds, and the fraction in whole microseconds.
  static timeval timeoutValue(double seconds);

  // The failure for a connect() that failed with `err`, or for a send() or recv() (`call`).
  static ProtocolError connectFailure(int err);
  static ProtocolError transportFailure(int err, std::string_view call);

  // Whether a socket served by the user `owner` may be used by this process, which runs as
  // `self`: only when they are the same user.
  static Status ownerCheck(uid_t owner, uid_t self);

 private:
  std::string socketPath_;
  double timeout_;
  CallCanceller* canceller_ = nullptr;
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_DAEMON_CLIENT_H_
