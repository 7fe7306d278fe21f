// A stand-in for the Nimbrel application's socket, for tests and benchmarks of the helper.
//
// Listens on a Unix socket on a thread of its own and serves one connection at a time: it reads
// the request line, records it, and answers as the handler says (a line, broken bytes, silence),
// or closes before reading. Stopping and removing the socket happen in the destructor. Needs no
// test framework.
#ifndef NIMBREL_TESTS_SUPPORT_FAKE_APP_H_
#define NIMBREL_TESTS_SUPPORT_FAKE_APP_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

class FakeApp {
 public:
  struct Reply {
    std::string bytes;         // written as they are: add the line feed yourself
    size_t pieceBytes = 0;     // when set, written in pieces of this size, each its own send
    bool hold = false;      // after writing, keep the connection open until the peer closes
  };
  using Handler = std::function<Reply(const std::string& requestLine)>;

  // A reply of `line` and one line feed.
  static Reply line(std::string line) { return Reply{std::move(line) + "\n"}; }

  // Listens at `path` (creating its folder), serving until destroyed. Throws when it cannot.
  FakeApp(std::string path, Handler handler);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  const std::string& path() const { return path_; }
  // From now on, close each connection as soon as it is accepted, reading nothing.
  void closeBeforeReading(bool on) { closeBeforeReading_ = on; }
  // The request lines received so far, without their line feeds.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void answer(int fd);

  std::string path_;
  Handler handler_;
  int listenFd_ = -1;
  ino_t inode_ = 0;  // of the socket file, so that only our own file is removed
  int stopPipe_[2] = {-1, -1};  // written once to wake the serving thread for shutdown
  std::atomic<int> connections_{0};
  std::atomic<bool> closeBeforeReading_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace nimbrel::testing

#endif  // NIMBREL_TESTS_SUPPORT_FAKE_APP_H_
