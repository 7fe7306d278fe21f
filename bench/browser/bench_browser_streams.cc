// Opens 1,000 event streams from fake pages over raw loopback sockets against an in-process
// listener and hub, then prints the resident memory each stream costs and the time from a run()
// to the command's bytes arriving on the page's socket.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/page_client.h"
#include "support/test_support.h"
#include "browser/browser_listener.h"
#include "core/page_hub.h"

namespace {

// "p" followed by the number: the fake pages' ids.
std::string pageID(int n) {
  std::string id = "p";
  id += std::to_string(n);
  return id;
}

using Clock = std::chrono::steady_clock;
constexpr int kStreams = 1000;
constexpr int kRuns = 5000;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int connectTo(uint16_t port) {
  const int fd = nimbrel::testing::connectLoopback(port);
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Reads until `needle` is in `seen`; false after five seconds without it.
bool readUntil(int fd, const std::string& needle, std::string& seen) {
  while (seen.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  using namespace nimbrel;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  auto hub = PageHub::create();
  const std::string key(43, 'k');
  BrowserListener::Options options;
  options.pageKey = key;
  BrowserListener listener(hub, 0, options);
  if (!listener.start().ok()) return 1;
  const uint16_t port = listener.localPort();

  // Warm up allocator and loop with a few streams that stay open, so the figure below is the
  // cost of one more stream.
  // Each page registers through the handshake (POST /hello, POST /register) and opens its stream
  // with its token; the app decides its id.
  std::vector<int> fds;
  std::vector<std::string> ids;
  auto open = [&](const std::string& id) {
    nimbrel::testing::PageJoin join;
    join.key = key;
    join.url = "http://127.0.0.1:8000/page.html";
    join.title = "Bench page";
    join.ua = "Mozilla/5.0 (X11; Linux x86_64)";
    join.headers = {"Host: 127.0.0.1:47074"};
    const nimbrel::testing::FallbackRegistration registration =
        nimbrel::testing::registerOverHTTP(port, join);
    ids.push_back(registration.id);
    int fd = connectTo(port);
    std::string request = "GET /events?token=" + registration.token +
                          " HTTP/1.1\r\nHost: 127.0.0.1:47074\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string seen;
    if (!readUntil(fd, ": connected\n\n", seen)) {
      std::fprintf(stderr, "stream %s did not open\n", id.c_str());
      std::exit(1);
    }
    fds.push_back(fd);
  };
  for (int i = 0; i < 20; ++i) open(pageID(-1 - i));

  const long before = residentKiB();
  for (int i = 0; i < kStreams; ++i) open(pageID(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after = residentKiB();
  std::printf("event streams open: %zu\n", hub->list().size());
  std::printf("resident memory per stream: %.1f KB (process, server and client side together)\n",
              (after - before) * 1024.0 / kStreams / 1000.0);

  // run() on this thread to the "data:" frame on the page's socket.
  std::vector<double> micros;
  micros.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    const int page = i % kStreams;
    const int fd = fds[20 + page];
    const std::string code = "return " + std::to_string(i);
    const auto start = Clock::now();
    hub->run(ids[20 + page], code, 30, [](PageHub::Outcome) {});
    std::string seen;
    if (!readUntil(fd, code + "\"}\n\n", seen)) {
      std::fprintf(stderr, "command %d did not arrive\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("run() to bytes on the stream over %d runs: p50 %.0f us, p99 %.0f us\n", kRuns,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100]);

  for (int fd : fds) ::close(fd);
  std::fflush(stdout);
  // Pending commands would wait for their 30-second timers; nothing is left to measure.
  std::_Exit(0);
}
