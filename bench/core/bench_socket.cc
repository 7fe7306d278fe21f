// Figures for the application's socket: list_pages and eval round trips, many pending evals, and
// the idle application's memory. Prints its figures; asserts nothing about time.
//
//   bench_socket               all figures
//   bench_socket --pending N   only the pending-evals figure, with N evals
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "core/page_hub.h"
#include "core/request_handler.h"
#include "core/socket_server.h"

extern char** environ;

namespace {

using namespace nimbrel;
using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectTo(const std::string& path) {
  // Zeroing the structure supplies the null byte that ends the copied path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or recv fails, so it returns only once the server hangs up. A failed
// connect gives an empty string, which idleApplication takes to mean that the application is not
// up yet.
std::string roundTrip(const std::string& path, const std::string& request) {
  int fd = connectTo(path);
  if (fd < 0) return "";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got;
}

// This is a high-water mark, in kilobytes on Linux: it does not fall when memory is freed, so
// earlier work in the same process would hide a smaller later peak.
long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label "VmRSS:" is six characters long; stol then skips the blanks before the number and
    // stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A page that answers each command at once from its own thread, as the browser listener would.
class EchoPage : public PageSink {
 public:
  EchoPage(std::shared_ptr<PageHub> hub, boost::asio::io_context& io) : hub_(hub), io_(io) {}
  bool send(std::string_view commandID, std::string_view) override {
    boost::asio::post(io_, [hub = hub_, id = std::string(commandID)] {
      hub->deliver(hub->pendingTarget(id).value_or(PageHub::Target{}), id,
                   PageHub::ValueView{"2"});
    });
    return true;
  }

 private:
  std::shared_ptr<PageHub> hub_;
  boost::asio::io_context& io_;
};

// Accepts each command and never delivers a result, so an eval sent to it can end only by its
// timeout.
class SilentPage : public PageSink {
 public:
  bool send(std::string_view, std::string_view) override { return true; }
};

// Member order matters: the handler is built from the hub, and the server's callback uses the
// handler through `this`. Destruction runs in reverse, so the server goes first, while the handler
// is still there. The captured `this` also means that a Server must stay where it was built.
struct Server {
  explicit Server(std::string path)
      : hub(PageHub::create()),
        handler(hub),
        server(std::move(path), std::chrono::seconds(10),
               [this](std::string r, std::function<void(std::string)> reply) {
                 handler.handle(std::move(r), std::move(reply));
               }) {
    server.start();
  }
  std::shared_ptr<PageHub> hub;
  RequestHandler handler;
  SocketServer server;
};

// `clients` connections kept in flight at all times by one event-driven client thread (so that
// the figure is the server's, not the cost of switching between 64 blocking client threads);
// each finished round trip starts the next. Prints rate and latency percentiles.
void roundTrips(const char* label, const std::string& path, const std::string& request,
                const std::string& expectedPrefix, int clients, double seconds) {
  struct Slot {
    int fd = -1;
    Clock::time_point started;
    std::string response;
  };
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(static_cast<size_t>(clients));
  std::vector<double> latencies;
  long failures = 0;
  // Starts one round trip in slot i, with the clock running before the connect so that connection
  // time counts. On a failed connect the slot keeps fd -1 and gets no more events, which leaves
  // one connection fewer in flight.
  const auto begin = [&](size_t i) {
    Slot& slot = slots[i];
    slot.started = Clock::now();
    slot.response.clear();
    slot.fd = connectTo(path);  // blocks only while the listen backlog is full
    if (slot.fd < 0) return false;
    send(slot.fd, request.data(), request.size(), MSG_NOSIGNAL);
    epoll_event event{};
    event.events = EPOLLIN;
    // The slot's index travels with the event, which is how the loop below finds the slot again.
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, slot.fd, &event);
    return true;
  };
  for (size_t i = 0; i < slots.size(); ++i) begin(i);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto t0 = Clock::now();
  epoll_event events[64];
  while (Clock::now() < end) {
    // The 100 ms limit lets the loop check the end time even when no answer arrives.
    const int n = epoll_wait(epoll, events, 64, 100);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      Slot& slot = slots[i];
      char buf[65536];
      const ssize_t got = recv(slot.fd, buf, sizeof buf, 0);
      // Received bytes are only part of an answer; the trip ends when recv reports the close or an
      // error. Epoll is level-triggered here, so bytes beyond this buffer raise another event.
      if (got > 0) {
        slot.response.append(buf, static_cast<size_t>(got));
        continue;
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - slot.started).count());
      if (slot.response.rfind(expectedPrefix, 0) != 0) ++failures;
      close(slot.fd);  // also leaves the epoll set
      begin(i);
    }
  }
  // The rate uses the time really spent, since the last wait can run past the requested end.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  for (Slot& slot : slots) {
    if (slot.fd >= 0) close(slot.fd);
  }
  close(epoll);
  std::sort(latencies.begin(), latencies.end());
  // Picks a sample by truncated index: with 1000 latencies, q = 0.99 gives 0.99 * 999 = 989.01, so
  // index 989.
  const auto at = [&](double q) {
    return latencies.empty() ? 0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  std::printf("%-34s %8.0f round trips/s  p50 %7.1f us  p99 %7.1f us  (%d clients, %zu calls, %ld wrong)\n",
              label, latencies.size() / elapsed, at(0.5), at(0.99), clients, latencies.size(), failures);
}

// Client side of the pending-evals figure, run in its own process so that the descriptors of
// both ends do not share one limit.
int pendingClients(const std::string& path, int count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Each pending eval holds one descriptor open, so the soft limit is raised to the hard one.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // The 2000 ms here must agree with the "timed out after 2s" in the expected answer below.
  const std::string request = R"({"op":"eval","code":"never","timeout_ms":2000})" "\n";
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(path);
    if (fd < 0) {
      std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
      break;
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back({fd, POLLIN, 0});
  }
  std::vector<std::string> answers(fds.size());
  size_t open = fds.size();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (open > 0 && Clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Poll ignores negative descriptors and reports no events for them, so finished entries can
      // stay in place and keep their index in step with `answers`.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        answers[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  const std::string expected =
      R"x({"ok":false,"code":"timed_out","error":"timed out after 2s (a navigation or reload drops pending commands)"})x" "\n";
  // Compares whole answers, so a repeated or cut-off one does not count as right.
  long right = std::count(answers.begin(), answers.end(), expected);
  std::printf("%d evals sent, %zu connected, %ld answered timed_out exactly once, %zu other\n", count,
              fds.size(), right, fds.size() - static_cast<size_t>(right));
  // Compares with the number asked for, not the number connected: 9990 right answers out of 10000
  // fail even if only 9990 connected.
  return right == count ? 0 : 1;
}

void pendingEvals(const std::string& self, const std::string& dir, int count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const long before = peakRssKb();
  {
    Server s(dir + "/pending.sock");
    s.hub->connect("silent", "u", "t", "ua", false, std::make_shared<SilentPage>());
    const std::string countText = std::to_string(count);
    const std::string path = s.server.path();
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--clients"),
                               const_cast<char*>(path.c_str()), const_cast<char*>(countText.c_str()),
                               nullptr};
    pid_t child;
    // The time covers starting the client process and all its connects, as well as the evals' own
    // 2 s timeout.
    const auto t0 = Clock::now();
    posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("pending evals: all answered after %.2f s; application side peak resident %ld MB "
                "(%ld MB before)\n",
                std::chrono::duration<double>(Clock::now() - t0).count(), peakRssKb() / 1024,
                before / 1024);
  }
}

void idleApplication(const std::string& appPath, const std::string& dir) {
  if (access(appPath.c_str(), X_OK) != 0) {
    std::printf("idle nimbrel: %s not built\n", appPath.c_str());
    return;
  }
  // HOME is the child's whole environment, so its socket is looked for under the temporary folder
  // and not under the user's own home.
  const std::string home = "HOME=" + dir;
  std::vector<char*> envp = {const_cast<char*>(home.c_str()), nullptr};
  std::vector<char*> argv = {const_cast<char*>(appPath.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  posix_spawn(&pid, appPath.c_str(), &actions, nullptr, argv.data(), envp.data());
  const std::string socket = dir + "/Library/Application Support/Nimbrel/daemon.sock";
  // Tries up to 400 times with 5 ms pauses, about 2 s of sleeping, until the application gives a
  // non-empty answer.
  for (int i = 0; i < 400 && roundTrip(socket, "{\"op\":\"list_pages\"}\n").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Memory is read after some requests have been served and a pause has followed, not straight
  // after startup.
  for (int i = 0; i < 100; ++i) roundTrip(socket, "{\"op\":\"list_pages\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("idle nimbrel resident memory: %ld KB\n", residentKb(pid));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first, so the client process makes no temporary folder of its own.
  if (argc == 4 && std::string(argv[1]) == "--clients") return pendingClients(argv[2], std::atoi(argv[3]));
  char pattern[] = "/tmp/nimbrel-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  // readlink writes no terminating null, so its returned length marks where the path ends.
  const std::string selfPath(exe, n > 0 ? static_cast<size_t>(n) : 0);

  if (argc == 3 && std::string(argv[1]) == "--pending") {
    pendingEvals(selfPath, dir, std::atoi(argv[2]));
    return 0;
  }
  {
    Server s(dir + "/list.sock");
    const std::string path = s.server.path();
    const std::string list = "{\"op\":\"list_pages\"}\n";
    roundTrips("list_pages, 0 pages", path, list, "{\"ok\":true,\"pages\":[]}", 64, 3);
    auto silent = std::make_shared<SilentPage>();
    for (int i = 0; i < 100; ++i) {
      s.hub->connect("page-" + std::to_string(i), "https://example.com/page/" + std::to_string(i),
                     "Example page " + std::to_string(i), "Mozilla/5.0 (X11; Linux x86_64)", false,
                     silent);
    }
    // With pages present, the prefix stops at the opening of the first page object, so the pages'
    // contents are not compared.
    roundTrips("list_pages, 100 pages", path, list, "{\"ok\":true,\"pages\":[{", 64, 3);
  }
  {
    Server s(dir + "/eval.sock");
    boost::asio::io_context pageIo;
    // Without the guard, run() would return as soon as it found no work, and later evals would get
    // no answer.
    auto guard = boost::asio::make_work_guard(pageIo);
    std::thread pageThread([&] { pageIo.run(); });
    s.hub->connect("echo", "u", "t", "ua", false, std::make_shared<EchoPage>(s.hub, pageIo));
    roundTrips("eval, page answering at once", s.server.path(),
               "{\"op\":\"eval\",\"code\":\"1+1\"}\n", "{\"ok\":true,\"value\":\"2\"}", 64, 3);
    guard.reset();
    pageIo.stop();
    // The thread uses pageIo by reference, so it must be stopped and joined before this block
    // ends.
    pageThread.join();
  }
  // The pending figure runs in a fresh process so that its peak memory is its own.
  std::vector<char*> args = {const_cast<char*>(selfPath.c_str()), const_cast<char*>("--pending"),
                             const_cast<char*>("10000"), nullptr};
  pid_t child;
  posix_spawn(&child, selfPath.c_str(), nullptr, nullptr, args.data(), environ);
  // Waiting here keeps the pending run from overlapping the idle measurement.
  waitpid(child, nullptr, 0);

  idleApplication(std::string(NIMBREL_APP_PATH), dir);
  std::string cleanup = "rm -rf '" + dir + "'";
  // The exit code reports only whether the folder was removed, not how the figures came out.
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
