// The application's two servers over one page hub: the browser listener on the loopback port and
// the helper's socket. Both entry points (the desktop shell's delegate and the plain program)
// set them up here, so they start, fail and stop alike. Free of Qt.
//
// start() and stop() are called from one thread (the main thread); the hub may be shared with
// any thread.
#ifndef NIMBREL_APP_SERVERS_H_
#define NIMBREL_APP_SERVERS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/base/connection_limits.h"
#include "core/page_hub.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

// A server as the setup sees it. stop() is harmless whether or not start() succeeded.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status start() = 0;
  virtual void stop() = 0;
  // Takes a new page key; a service that admits pages drops those that joined with the old one
  // and answers how many. By default there are none.
  virtual size_t replacePageKey(const std::string&) { return 0; }
};

class Servers {
 public:
  struct Options {
    uint16_t port = 0;  // the browser listener's port; 0 takes any free one
    // What the browser listener's connections may hold.
    ConnectionLimitSettings limits;
    // How many pages the hub takes from one origin.
    PageHubOptions pages;
    // Whether pages show their badge (see BrowserListener::Options::pageBadge).
    bool pageBadge = true;
    std::string socketPath;  // the helper's socket; the page key is kept beside it
    // Bounds each socket connection's reading and writing.
    std::chrono::milliseconds socketReadTimeout = std::chrono::seconds(10);
    // Make the servers; empty means the real ones over the hub (tests put fakes here).
    std::function<std::unique_ptr<Service>(std::shared_ptr<PageHub>)> makeListener;
    std::function<std::unique_ptr<Service>(std::shared_ptr<PageHub>)> makeSocketServer;
  };

  // What start() did, for each server: whether it serves, else why not. The log shows the
  // listener's failure rendered whole ("ProtocolError(code: internalFailure, message: \"cannot
  // listen on ...\")"), the socket server's by its message ("bind() failed: Permission
  // denied", or the whole error for a path no socket can have).
  struct Started {
    Status listener;
    Status socket;
    // The listener's failure in one short line for the menu: portInUseLine() when another
    // program holds the port, else the error's own message ("cannot listen on
    // 127.0.0.1:47074: Permission denied"). Only for a listener that failed.
    std::string listenerLine;
    // Whether the listener failed only because another program listens on its port, so that
    // startListener() may succeed once that program lets go.
    bool listenerPortInUse = false;
  };

  // "Port 47074 is in use by another program; Nimbrel keeps trying".
  static std::string portInUseLine(uint16_t port);

  // Creates the hub; nothing listens yet.
  explicit Servers(Options options);
  // The listener goes first, then the socket server.
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // Loads (or makes) the page key beside the socket, starts the browser listener (not without a
  // key: the key's failure is then the listener's), then the socket server. One failing leaves
  // the other serving. Each server is made on its first start.
  Started start();

  // Starts the browser listener alone, as start() does (loading the key first); the socket's
  // fields stay empty. For trying again after a failure: not while the listener serves.
  Started startListener();

  // Stops the socket server first, then the listener. Servers never started are left alone.
  void stop();

  // Writes a fresh page key beside the socket and hands it to the listener, which drops every
  // page (they join again with a new snippet); returns how many pages were dropped. On failure
  // (the key file cannot be replaced) nothing changes. Main thread.
  Result<size_t> resetPageKey();

  const std::shared_ptr<PageHub>& hub() const { return hub_; }
  // The folder of the socket and the page key.
  std::string appFolder() const;
  // The key loaded by the last start() that could load one; empty before.
  const std::string& pageKey() const { return pageKey_; }

 private:
  Service& listener();
  Service& socketServer();

  const Options options_;
  const std::shared_ptr<PageHub> hub_;
  std::string pageKey_;
  std::unique_ptr<Service> listener_;      // made on first start
  std::unique_ptr<Service> socketServer_;  // made on first start
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_SERVERS_H_
