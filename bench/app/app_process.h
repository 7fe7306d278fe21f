// What the application benchmarks share: the real nimbrel started with HOME in a temporary folder,
// no display and no session bus, its log in a file there; and its resident memory. Only for
// benchmark programs, which assert nothing.
#ifndef NIMBREL_BENCH_APP_APP_PROCESS_H_
#define NIMBREL_BENCH_APP_APP_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace nimbrel::bench {

// The application, started at construction and ended (SIGTERM, then waited for) at destruction.
class App {
 public:
  explicit App(const testing::TempDir& home) : log_(home / "app.log") {
    std::vector<std::string> env = {"HOME=" + home.path(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                    "QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e) {
      std::string item(*e);
      if (item.rfind("HOME=", 0) && item.rfind("DISPLAY=", 0) && item.rfind("WAYLAND_DISPLAY=", 0) &&
          item.rfind("DBUS_SESSION_BUS_ADDRESS=", 0)) {
        env.push_back(item);
      }
    }
    std::vector<char*> envp;
    for (auto& item : env) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string path = testing::appPath();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~App() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& log() const { return log_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// The resident memory of `pid` in KiB; -1 when it cannot be read.
inline long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace nimbrel::bench

#endif  // NIMBREL_BENCH_APP_APP_PROCESS_H_
