// Figures for the application nimbrel: the time from starting it to its socket answering a
// list_pages request, and its resident memory idle and with one page's event stream open.
// Starts the real program (HOME in a temporary folder, no display, no session bus); it takes
// 127.0.0.1:47074 while it runs. Prints its figures; asserts nothing about time.
#include <signal.h>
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

namespace {

using namespace nimbrel::testing;
using Clock = std::chrono::steady_clock;

// Each measurement copies this map and adds its own HOME to the copy, so the shared entries never
// change between runs.
const std::map<std::string, std::optional<std::string>> kHeadless = {
    {"DISPLAY", std::nullopt},
    {"WAYLAND_DISPLAY", std::nullopt},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-bench-bus"}};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Matches the key together with its colon at the start of a line, so a longer field name cannot
// match. std::stol skips the padding and stops at the unit: "VmRSS:   51200 kB" gives 51200.
// Returns -1 when the process is gone or the field is absent.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A failed connect returns false at once, which lets waitUntil poll this while the application is
// still starting. Only a reply that begins with ok:true counts; an error reply does not.
bool listAnswers(const std::string& socket) {
  int fd = connectUnix(socket);
  if (fd < 0) return false;
  bool ok = sendAll(fd, "{\"op\":\"list_pages\"}\n") &&
            readUntilClosed(fd, 5s).rfind("{\"ok\":true", 0) == 0;
  close(fd);
  return ok;
}

void startToSocket() {
  constexpr int kStarts = 20;
  std::vector<double> times;
  for (int i = 0; i < kStarts; ++i) {
    // A fresh home for every run, so no start finds files left by the one before.
    TempDir home;
    auto env = kHeadless;
    env["HOME"] = home.path();
    const std::string socket = socketPathIn(home);
    const auto start = Clock::now();
    ChildProcess app({appPath()}, env, /*inheritStderr=*/false);
    bool up = waitUntil([&] { return listAnswers(socket); }, 20s);
    // Taken before SIGTERM, so shutdown is not counted; the successful list_pages exchange is.
    const auto took = Clock::now() - start;
    app.signal(SIGTERM);
    // The next run needs the same port, so this one has to exit first.
    app.wait(10s);
    if (!up) {
      std::printf("start to socket: run %d never answered\n", i);
      return;
    }
    times.push_back(ms(took));
  }
  std::sort(times.begin(), times.end());
  // With 20 sorted times, the median is index 10 and p90 is index 18, the second largest.
  std::printf("start to socket answering list_pages (%d starts): median %.1f ms, p90 %.1f ms, "
              "max %.1f ms\n",
              kStarts, times[kStarts / 2], times[kStarts * 9 / 10], times.back());
}

// Opens one page's event stream on the browser port; -1 when it cannot.
int openPage(const std::string& key) {
  const int fd = connectLoopback(47074);
  if (fd < 0) return -1;
  PageJoin join;
  join.key = key;
  join.url = "https://example.com/";
  join.title = "Bench";
  join.ua = "bench";
  const FallbackRegistration registration = registerOverHTTP(47074, join);
  if (!registration.ok()) {
    close(fd);
    return -1;
  }
  sendAll(fd, "GET /events?token=" + registration.token +
                  " HTTP/1.1\r\nHost: 127.0.0.1:47074\r\nAccept: text/event-stream\r\n\r\n");
  return fd;
}

void memory() {
  TempDir home;
  auto env = kHeadless;
  env["HOME"] = home.path();
  ChildProcess app({appPath()}, env, /*inheritStderr=*/false);
  const std::string socket = socketPathIn(home);
  if (!waitUntil([&] { return listAnswers(socket); }, 20s)) {
    std::printf("memory: the application never answered\n");
    return;
  }
  // Lets start-up work settle before the idle figure is read.
  std::this_thread::sleep_for(1s);
  const long idle = statusKb(app.pid(), "VmRSS");
  int page = openPage(pageKeyIn(home));
  // A page that never shows up does not stop the run; the printed line is marked instead.
  bool listed = waitUntil([&] {
    auto reply = unixExchange(socket, "{\"op\":\"list_pages\"}\n", 5s);
    return reply && reply->find("\"id\":\"bench\"") != std::string::npos;
  });
  std::this_thread::sleep_for(2s);
  const long withPage = statusKb(app.pid(), "VmRSS");
  // VmHWM is the kernel's high-water mark for the whole process life, so it includes start-up and
  // can exceed both samples.
  const long peak = statusKb(app.pid(), "VmHWM");
  std::printf("resident memory: %.1f MB idle, %.1f MB with one page connected%s, peak %.1f MB\n",
              idle / 1024.0, withPage / 1024.0, listed ? "" : " (page NOT listed)",
              peak / 1024.0);
  if (page >= 0) close(page);
  app.signal(SIGTERM);
  app.wait(10s);
}

}  // namespace

int main() {
  // Without this, writing to a socket the application has closed would kill the benchmark; now the
  // write just fails.
  signal(SIGPIPE, SIG_IGN);
  startToSocket();
  memory();
  return 0;
}
