#include "support/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace nimbrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/nimbrel-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env,
                           bool inheritStderr) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!inheritStderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    if (value) merged[key] = *value;
    else merged.erase(key);
  }
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : merged) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (inheritStderr) {
    close(err_);
    err_ = -1;
  }
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    wait(5s);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::writeStdin(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void ChildProcess::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = outBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl + 1);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    outBuffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::readAll(int& fd, std::string& buffered, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      close(fd);
      fd = -1;
      break;
    }
    buffered.append(buf, static_cast<size_t>(n));
  }
  return std::exchange(buffered, {});
}

std::string ChildProcess::readAllStdout(std::chrono::milliseconds timeout) {
  return readAll(out_, outBuffer_, timeout);
}

std::string ChildProcess::readAllStderr(std::chrono::milliseconds timeout) {
  return readAll(err_, errBuffer_, timeout);
}

void ChildProcess::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

PrivateBus::PrivateBus() {
  constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
  if (access(kDaemon, X_OK) != 0) return;
  // A session bus without service folders: a name is owned only by whoever connects and takes it.
  const std::string config = dir_ / "bus.conf";
  std::ofstream(config) << "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir=" << dir_.path() << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  ChildProcess daemon({kDaemon, "--config-file=" + config, "--fork", "--print-address=1",
                       "--print-pid=1"});
  std::string address = daemon.readLine(5s).value_or("");
  const std::string pid = daemon.readLine(5s).value_or("0");
  daemon.wait(5s);
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) {
    address.pop_back();
  }
  const pid_t daemonPid = static_cast<pid_t>(std::atoi(pid.c_str()));
  if (address.empty() || daemonPid <= 0) return;
  address_ = address;
  pid_ = daemonPid;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

int connectUnix(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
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

int connectLoopback(uint16_t port, int family) {
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *v4;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int openRaw(uint16_t port, std::string_view request) {
  const int fd = connectLoopback(port);
  if (fd >= 0) sendAll(fd, request);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) return got;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> unixExchange(const std::string& path, const std::string& bytes,
                                        std::chrono::milliseconds timeout) {
  int fd = connectUnix(path);
  if (fd < 0) return std::nullopt;
  sendAll(fd, bytes);
  std::string got = readUntilClosed(fd, timeout);
  close(fd);
  return got;
}

std::string appPath() { return NIMBREL_APP_PATH; }
std::string helperPath() { return NIMBREL_MCP_PATH; }

std::string socketPathIn(const TempDir& home) {
  return home.path() + "/Library/Application Support/Nimbrel/daemon.sock";
}

std::string pageKeyIn(const TempDir& home) {
  std::ifstream in(home.path() + "/Library/Application Support/Nimbrel/page-key");
  std::string key;
  std::getline(in, key);
  return key;
}

std::unique_ptr<ChildProcess> startApp(const TempDir& home,
                                       std::map<std::string, std::optional<std::string>> env) {
  env["HOME"] = home.path();
  // Headless and without the desktop's session bus, unless the caller says otherwise: no status
  // item and no notifications on a developer's screen.
  env.try_emplace("DISPLAY", std::nullopt);
  env.try_emplace("WAYLAND_DISPLAY", std::nullopt);
  env.try_emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-test-bus");
  // Its log goes to the test's standard error: a pipe nobody reads would fill up and stall it.
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{appPath()}, env,
                                            /*inheritStderr=*/true);
  const std::string socket = socketPathIn(home);
  waitUntil([&] {
    int fd = connectUnix(socket);
    if (fd < 0) return false;
    close(fd);
    return true;
  });
  return app;
}

}  // namespace nimbrel::testing
