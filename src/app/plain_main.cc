// nimbrel without the desktop shell (builds without Qt, such as the ThreadSanitizer one): serves the
// browser port and the helper's socket until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>

#include "browser/browser_listener.h"
#include "core/page_hub.h"
#include "core/page_key.h"
#include "core/request_handler.h"
#include "core/socket_server.h"
#include "protocol/socket_protocol.h"

namespace {

// Servers commonly raise their soft open-file limit to the hard one: every page stream and every
// helper call holds a descriptor.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  using namespace nimbrel;
  signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto hub = PageHub::create();
  const std::string socketPath = SocketProtocol::defaultSocketPath();
  // Pages join with the key kept beside the socket; without it the listener admits none.
  Result<std::string> key = PageKey::loadOrCreate(PageKey::pathBeside(socketPath));
  BrowserListener::Options options;
  if (key.ok()) options.pageKey = key.value();
  // The browser listener starts first; if its port is taken the socket still serves.
  BrowserListener listener(hub, BrowserListener::defaultPort, std::move(options));
  try {
    if (!key.ok()) throw ProtocolException(key.error());
    if (Status started = listener.start(); !started.ok()) throw ProtocolException(started.error());
    std::fprintf(stderr, "nimbrel: browser listener on 127.0.0.1:%u\n",
                 static_cast<unsigned>(listener.port()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel: browser listener failed: %s\n", e.what());
  }

  RequestHandler handler(hub);
  SocketServer server(socketPath, 10.0,
                      [handler](std::string request, std::function<void(std::string)> reply) {
                        handler.handle(std::move(request), std::move(reply));
                      });
  try {
    server.start();
    std::fprintf(stderr, "nimbrel: socket at %s\n", server.path().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel: socket failed: %s\n", e.what());
  }

  int received = 0;
  sigwait(&stopSignals, &received);
  std::fprintf(stderr, "nimbrel: stopping\n");
  server.stop();
  listener.stop();
  return 0;
}
