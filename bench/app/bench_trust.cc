// Figures for nimbrel against clients that try to crowd the user's pages out: a key holder that
// registers every page it can, a keyless /hello flood, and a keyless program that holds the pool
// of requests without the key. For each it prints whether the user's own tabs still join and
// answer, and the application's resident memory. Starts the real program (HOME in a temporary
// folder, no display, no session bus); it takes 127.0.0.1:47074 while it runs. Asserts nothing.
//
//   bench_trust [--flood-seconds N]   (60 by default)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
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
constexpr uint16_t kPort = 47074;


PageJoin joinFrom(const std::string& key, const std::string& origin) {
  PageJoin join;
  join.key = key;
  join.headers = {"Host: 127.0.0.1:47074"};
  if (!origin.empty()) {
    join.headers.push_back("Origin: " + origin);
    join.url = origin + "/page";
  }
  return join;
}

// Runs `count` evals in page `id` over the app's socket; how many answered 2.
int evals(const std::string& socket, const std::string& id, int count) {
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    std::optional<std::string> reply = unixExchange(
        socket, R"({"op":"eval","page":")" + id + R"(","code":"return 1+1","timeout_ms":5000})" "\n",
        10s);
    answered += reply && reply->rfind(R"({"ok":true,"value":"2"})", 0) == 0;
  }
  return answered;
}

// The user's next tab on each transport, and 20 evals in each.
void userTabs(const std::string& key, const std::string& socket, const char* origin) {
  AnsweringPage tab(kPort, joinFrom(key, origin));
  AnsweringFallbackPage fallback(kPort, joinFrom(key, origin));
  waitUntil([&] { return fallback.connected(); }, 5s);
  std::printf("  the user's next tab: WebSocket %s, %d of 20 evals; fallback %s, %d of 20 evals\n",
              tab.welcomed() ? "joined" : "refused",
              tab.welcomed() ? evals(socket, tab.id(), 20) : 0,
              fallback.connected() ? "joined" : "refused",
              fallback.connected() ? evals(socket, fallback.id(), 20) : 0);
}

void keyHolder(const App& app, const std::string& key, const std::string& socket) {
  std::printf("A key holder registers 600 pages without an Origin, then 64 on each of 20 origins\n");
  std::vector<JoinedSocket> held;
  int welcomed = 0, tooMany = 0;
  std::string reason;
  for (int i = 0; i < 600; ++i) {
    held.push_back(joinWebSocket(kPort, joinFrom(key, "")));
    if (held.back().welcomed()) {
      ++welcomed;
    } else if (held.back().failure.rfind("closed 4429 ", 0) == 0) {
      ++tooMany;
      reason = held.back().failure.substr(12);
    }
  }
  std::printf("  without an Origin: %d joined, %d refused with 4429 (\"%s\")\n", welcomed, tooMany,
              reason.c_str());
  welcomed = 0;
  for (int site = 0; site < 20; ++site) {
    for (int i = 0; i < 64; ++i) {
      held.push_back(joinWebSocket(kPort, joinFrom(key, "https://s" + std::to_string(site) + ".test")));
      welcomed += held.back().welcomed();
    }
  }
  std::printf("  on 20 origins: %d of 1280 joined; nimbrel RSS %.1f MiB\n", welcomed,
              rssKb(app.pid()) / 1024.0);
  userTabs(key, socket, "https://user.example");
}

void helloFlood(const App& app, const std::string& key, int seconds) {
  std::printf("A keyless /hello flood of %d s; 20 fallback joins, each registering 10 s after its "
              "hello\n", seconds);
  const long before = rssKb(app.pid());
  std::atomic<bool> stop{false};
  std::atomic<long> hellos{0}, peak{before};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 2; ++t) {
    flooders.emplace_back([&] {
      const std::string body = R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAA"})";
      const std::string request = "POST /hello HTTP/1.1\r\nHost: 127.0.0.1:47074\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      while (!stop) {
        if (httpExchange(kPort, request).rfind("HTTP/1.1 200", 0) == 0) ++hellos;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> joins;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 * (seconds - 10) / 20));
    joins.push_back(std::async(std::launch::async, [&, i] {
      const PageJoin join = joinFrom(key, "https://user" + std::to_string(i) + ".example");
      const FallbackHello hello = helloOverHTTP(kPort, join);
      std::this_thread::sleep_for(10s);
      return registerAfter(kPort, join, hello).ok();
    }));
    peak = std::max(peak.load(), rssKb(app.pid()));
  }
  int joined = 0;
  for (auto& j : joins) {
    while (j.wait_for(200ms) != std::future_status::ready) peak = std::max(peak.load(), rssKb(app.pid()));
    joined += j.get();
  }
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    peak = std::max(peak.load(), rssKb(app.pid()));
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  for (auto& f : flooders) f.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  %ld hellos answered (%.0f a second); %d of 20 joins registered; RSS %.1f MiB "
              "before, peak %.1f MiB, after %.1f MiB\n",
              hellos.load(), hellos.load() / elapsed, joined, before / 1024.0, peak / 1024.0,
              rssKb(app.pid()) / 1024.0);
}

void poolHolder(const std::string& key, const std::string& socket) {
  std::printf("A keyless program holds the pool of requests without the key (64 heads of 65 KB, "
              "40 slow senders)\n");
  AnsweringFallbackPage page(kPort, joinFrom(key, "https://user.example"));
  waitUntil([&] { return page.connected(); }, 5s);
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    fds.push_back(connectLoopback(kPort));
    sendAll(fds.back(), "GET /" + std::string(65 * 1024, 'a'));
  }
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    std::vector<int> senders;
    for (int i = 0; i < 40; ++i) senders.push_back(connectLoopback(kPort));
    while (!stop) {
      for (int fd : senders) sendAll(fd, std::string(512, 'b'));
      std::this_thread::sleep_for(50ms);
    }
    for (int fd : senders) ::close(fd);
  });
  std::this_thread::sleep_for(500ms);
  const int answered = page.connected() ? evals(socket, page.id(), 34) : 0;
  AnsweringPage next(kPort, joinFrom(key, "https://next.example"));
  AnsweringFallbackPage nextFallback(kPort, joinFrom(key, "https://next.example"));
  waitUntil([&] { return nextFallback.connected(); }, 5s);
  std::printf("  the joined fallback page answered %d of 34 evals; a new tab joins: WebSocket %s, "
              "fallback %s\n",
              answered, next.welcomed() ? "yes" : "no", nextFallback.connected() ? "yes" : "no");
  stop = true;
  slow.join();
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int floodSeconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--flood-seconds") == 0) floodSeconds = std::max(11, std::atoi(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);
  // Room for the key holder's 1,900 connections on this side too.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  TempDir home;
  App app(home);
  const std::string socket = socketPathIn(home);
  if (!waitUntil([&] { return unixExchange(socket, "{\"op\":\"list_pages\"}\n").has_value(); }, 20s)) {
    std::fprintf(stderr, "bench_trust: the application did not answer\n");
    return 1;
  }
  const std::string key = pageKeyIn(home);
  std::this_thread::sleep_for(500ms);
  std::printf("nimbrel RSS idle: %.1f MiB\n", rssKb(app.pid()) / 1024.0);
  keyHolder(app, key, socket);
  std::this_thread::sleep_for(1s);
  helloFlood(app, key, floodSeconds);
  poolHolder(key, socket);
  return 0;
}
