// nimbrel without the desktop shell (builds without Qt, such as the ThreadSanitizer one): serves the
// browser port and the helper's socket until SIGINT, SIGTERM or SIGHUP.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "app/servers.h"
#include "browser/browser_listener.h"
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
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Servers::Options options;
  options.port = BrowserListener::defaultPort;
  options.socketPath = SocketProtocol::defaultSocketPath();
  const std::string socketPath = options.socketPath;
  Servers servers(std::move(options));
  // The browser listener starts first; if its port is taken the socket still serves.
  const Servers::Started started = servers.start();
  if (!started.listener.ok()) {
    std::fprintf(stderr, "nimbrel: browser listener failed: %s\n",
                 started.listener.error().rendered().c_str());
  } else {
    std::fprintf(stderr, "nimbrel: browser listener on 127.0.0.1:%u\n",
                 static_cast<unsigned>(BrowserListener::defaultPort));
  }
  if (!started.socket.ok()) {
    std::fprintf(stderr, "nimbrel: socket failed: %s\n", started.socket.error().message.c_str());
  } else {
    std::fprintf(stderr, "nimbrel: socket at %s\n", socketPath.c_str());
  }

  int received = 0;
  sigwait(&stopSignals, &received);
  std::fprintf(stderr, "nimbrel: stopping\n");
  servers.stop();
  return 0;
}
