// Helpers for tests that run the real programs and talk to them over sockets and pipes.
// Every wait here is bounded in time.
#ifndef NIMBREL_TESTS_SUPPORT_TEST_SUPPORT_H_
#define NIMBREL_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::testing {

using namespace std::chrono_literals;

// A fresh folder below /tmp (short, so socket paths fit), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole of the file at `path`; empty when it cannot be read.
std::string fileText(const std::string& path);

// A child process with its standard input, output and error on pipes.
class ChildProcess {
 public:
  // Starts `argv[0]` with the parent's environment plus `env` (a value of nullopt removes the
  // variable). Standard error goes to a pipe too unless `inheritStderr`.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env = {},
               bool inheritStderr = false);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void writeStdin(const std::string& bytes);
  void closeStdin();
  // Reads standard output up to and including the next line feed, waiting at most `timeout`.
  // nullopt on end of stream or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  // Everything left on standard output / error until the child closes them (bounded by timeout).
  std::string readAllStdout(std::chrono::milliseconds timeout = 10s);
  std::string readAllStderr(std::chrono::milliseconds timeout = 10s);
  void signal(int sig);
  // The exit status (or 128 + signal), or nullopt when it did not end within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);

 private:
  std::string readAll(int& fd, std::string& buffered, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_, errBuffer_;
  std::optional<int> status_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// Connects to the Unix socket at `path`; -1 on failure.
int connectUnix(const std::string& path);

// Connects to `port` on the loopback address: [::1] for AF_INET6, 127.0.0.1 otherwise. The
// socket (closed on exec, so that a program the test starts holds no copy), or -1 when nothing
// accepts there.
int connectLoopback(uint16_t port, int family = AF_INET);

// A connection to 127.0.0.1:`port` that has sent `request`; the socket, or -1.
int openRaw(uint16_t port, std::string_view request);

// Connects, sends `bytes`, and reads until the peer closes (or `timeout`). Returns what was read,
// or nullopt when the connection failed.
std::optional<std::string> unixExchange(const std::string& path, const std::string& bytes,
                                        std::chrono::milliseconds timeout = 10s);

// Reads from `fd` until end of stream or `timeout`.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = 10s);

// Sends all of `bytes` (MSG_NOSIGNAL); false if the peer went away.
bool sendAll(int fd, std::string_view bytes);

// A D-Bus session bus of the test's own, ended by its pid. It activates no service, so that no
// notification daemon or panel installed on this machine answers on it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // False when dbus-daemon is not installed or did not start.
  bool started() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = 0;
};

// Paths of the built programs.
std::string appPath();
std::string helperPath();

// Starts the real application with HOME in `home` and waits until its socket answers.
// The socket lives at home + "/Library/Application Support/Nimbrel/daemon.sock".
std::unique_ptr<ChildProcess> startApp(const TempDir& home,
                                       std::map<std::string, std::optional<std::string>> env = {});
std::string socketPathIn(const TempDir& home);
// The page key the application keeps beside that socket (created at its first start); empty
// when there is none yet.
std::string pageKeyIn(const TempDir& home);

}  // namespace nimbrel::testing

#endif  // NIMBREL_TESTS_SUPPORT_TEST_SUPPORT_H_
