// Figures for nimbrel under hostile load: its resident memory with 2,000 idle connections, its
// peak resident memory under floods of unfinished requests and messages, and how fast a
// well-behaved helper (list_pages) and page (eval) are served meanwhile. Also the log bytes and
// notifications that a page toggling its visibility causes, and the memory after the floods.
// Starts the real program (HOME in a temporary folder, no display, no session bus, log to a
// file); it takes 127.0.0.1:47074 while it runs. Prints its figures; asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/page_client.h"
#include "support/raw_websocket.h"
#include "support/test_support.h"

#include "app_process.h"

namespace {

using namespace nimbrel::testing;
using nimbrel::bench::App;
using nimbrel::bench::rssKb;
using Clock = std::chrono::steady_clock;
constexpr uint16_t kPort = 47074;
constexpr size_t kMiB = 1024 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long fileBytes(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : 0;
}

// True when the peer has closed `fd` (or sent something, which these clients never ask for).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}


struct Percentiles {
  double p50 = 0, p99 = 0;
  size_t count = 0, failed = 0;
};

Percentiles percentiles(std::vector<double> v, size_t failed) {
  Percentiles out;
  out.count = v.size();
  out.failed = failed;
  if (v.empty()) return out;
  std::sort(v.begin(), v.end());
  out.p50 = v[v.size() / 2];
  out.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return out;
}

// How a page of these figures joins.
PageJoin joinAs(const std::string& key, const std::string& title) {
  PageJoin join;
  join.key = key;
  join.title = title;
  return join;
}

// A page that answers every command with 2, on its own thread.
class GoodPage : public AnsweringPage {
 public:
  explicit GoodPage(const std::string& key) : AnsweringPage(kPort, joinAs(key, "Good")) {}
};

// A page joined through the handshake; its socket (null when it was not welcomed).
std::unique_ptr<RawWebSocket> joinedPage(const std::string& key, const std::string& title) {
  JoinedSocket joined = joinWebSocket(kPort, joinAs(key, title));
  return joined.welcomed() ? std::move(joined.ws) : nullptr;
}

// One socket request; its time in milliseconds, or nothing when it failed.
std::optional<double> timed(const std::string& socket, const std::string& line,
                            const std::string& expect) {
  const auto start = Clock::now();
  std::optional<std::string> reply = unixExchange(socket, line + "\n", 10s);
  if (!reply || reply->rfind(expect, 0) != 0) return std::nullopt;
  return ms(Clock::now() - start);
}

// Runs `flood` on its own thread while list_pages and an eval in the good page are timed over
// and over, and the application's resident memory is sampled; prints the figures.
// The id the app gave the good page.
std::string goodPageID;

void measure(const char* name, const App& app, const std::string& socket,
             const std::function<void()>& flood) {
  std::atomic<bool> done{false};
  const long before = rssKb(app.pid());
  std::thread attacker([&] {
    flood();
    done = true;
  });
  std::vector<double> lists, evals;
  size_t listFailed = 0, evalFailed = 0;
  long peak = before;
  while (!done) {
    if (auto t = timed(socket, R"({"op":"list_pages"})", R"({"ok":true)")) {
      lists.push_back(*t);
    } else {
      ++listFailed;
    }
    if (auto t = timed(socket,
                       R"({"op":"eval","page":")" + goodPageID +
                           R"(","code":"return 1+1","timeout_ms":5000})",
                       R"({"ok":true,"value":"2"})")) {
      evals.push_back(*t);
    } else {
      ++evalFailed;
    }
    peak = std::max(peak, rssKb(app.pid()));
    std::this_thread::sleep_for(10ms);
  }
  attacker.join();
  const Percentiles l = percentiles(lists, listFailed), e = percentiles(evals, evalFailed);
  const long end = rssKb(app.pid());
  std::this_thread::sleep_for(2s);
  std::printf("%s\n  RSS before %.1f MiB, peak %.1f MiB, at the end %.1f MiB, 2 s later %.1f MiB\n",
              name, before / 1024.0, peak / 1024.0, end / 1024.0, rssKb(app.pid()) / 1024.0);
  std::printf("  list_pages p50 %.2f ms p99 %.2f ms (%zu calls, %zu failed)\n", l.p50, l.p99,
              l.count, l.failed);
  std::printf("  eval in the good page p50 %.2f ms p99 %.2f ms (%zu calls, %zu failed)\n", e.p50,
              e.p99, e.count, e.failed);
}

std::string postHead(const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47074\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  TempDir home;
  App app(home);
  const std::string socket = socketPathIn(home);
  if (!waitUntil([&] { return timed(socket, R"({"op":"list_pages"})", "{").has_value(); }, 20s)) {
    std::fprintf(stderr, "bench_load: the application did not answer\n");
    return 1;
  }
  const std::string key = pageKeyIn(home);
  GoodPage good(key);
  goodPageID = good.id();
  waitUntil([&] { return unixExchange(socket, "{\"op\":\"list_pages\"}\n")->find(goodPageID) !=
                         std::string::npos; });
  std::this_thread::sleep_for(1s);
  const long start = rssKb(app.pid());
  std::printf("nimbrel RSS at the start (one page connected): %.1f MiB\n", start / 1024.0);

  measure("2,000 idle connections, held 3 s", app, socket, [&] {
    std::vector<int> fds;
    for (int i = 0; i < 2000; ++i) fds.push_back(connectLoopback(kPort));
    std::this_thread::sleep_for(3s);
    size_t open = 0;
    for (int fd : fds) open += fd >= 0 && !closedByPeer(fd);
    std::printf("  (the application still holds %zu of them)\n", open);
    for (int fd : fds) ::close(fd);
  });

  measure("100 unfinished 7 MiB posts", app, socket, [&] {
    std::vector<int> fds;
    const std::string body(7 * kMiB - 1, 'x');
    size_t refused = 0;
    for (int i = 0; i < 100; ++i) {
      int fd = connectLoopback(kPort);
      sendAll(fd, postHead("/visibility?token=unproven", 7 * kMiB) + body);
      fds.push_back(fd);
    }
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char head[64] = {};
        if (::recv(fd, head, sizeof head - 1, 0) > 0 && std::string(head).find(" 413 ") != std::string::npos) {
          ++refused;
        }
      }
    }
    std::printf("  (%zu of 100 refused with 413)\n", refused);
    std::this_thread::sleep_for(1s);
    for (int fd : fds) ::close(fd);
  });

  measure("40 unfinished WebSocket messages of 7 MiB", app, socket, [&] {
    std::vector<std::unique_ptr<RawWebSocket>> pages;
    const std::string part(7 * kMiB, 'x');
    for (int i = 0; i < 40; ++i) {
      pages.push_back(joinedPage(key, "greedy" + std::to_string(i)));
      if (!pages.back()) continue;
      pages.back()->sendHeadOnly(8 * kMiB);
      pages.back()->sendRaw(part);
    }
    std::this_thread::sleep_for(1s);
  });

  measure("50 WebSocket pages idle after one 7 MiB message each", app, socket, [&] {
    std::vector<std::unique_ptr<RawWebSocket>> pages;
    const std::string message(7 * kMiB, 'x');
    for (int i = 0; i < 50; ++i) {
      pages.push_back(joinedPage(key, "large" + std::to_string(i)));
      if (pages.back()) pages.back()->send(message);
    }
    std::this_thread::sleep_for(2s);
    std::printf("  (RSS with the 50 pages idle: %.1f MiB)\n", rssKb(app.pid()) / 1024.0);
  });

  const long logBefore = fileBytes(app.log());
  measure("5,000 visibility toggles on one WebSocket, with a 100 KB title", app, socket, [&] {
    const std::string title(100000, 'T');
    std::unique_ptr<RawWebSocket> page = joinedPage(key, title + "\nforged");
    for (int i = 0; page && i < 5000; ++i) {
      page->send(std::string(R"({"type":"visibility","hidden":)") + (i % 2 ? "false}" : "true}"));
    }
    std::this_thread::sleep_for(1s);
  });
  std::this_thread::sleep_for(1s);
  long notifications = 0;
  {
    std::ifstream log(app.log());
    for (std::string line; std::getline(log, line);) notifications += line.find("notification '") != std::string::npos;
  }
  std::printf("  log bytes written: %ld; notifications raised: %ld\n",
              fileBytes(app.log()) - logBefore, notifications);

  std::this_thread::sleep_for(3s);
  std::printf("nimbrel RSS after the floods: %.1f MiB (start %.1f MiB)\n", rssKb(app.pid()) / 1024.0,
              start / 1024.0);
  return 0;
}
