/*
 * The constructor has the socket listening before it starts the thread, so a peer can connect as
 * soon as construction returns. serve() waits on the listening socket and the stop pipe together
 * and passes each accepted descriptor to answer(), which runs the handler on that same thread. The
 * byte in the stop pipe is not read back, so it stays readable and ends whichever poll is waiting,
 * in serve() or in a held reply.
 */
#include "support/fake_app.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace nimbrel::testing {

FakeApp::FakeApp(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  sockaddr_un address{};
  // The >= keeps one byte for the terminating zero, which the zeroed address supplies: a 108-byte
  // sun_path takes at most 107 characters.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 16) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // Taken before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    throw std::runtime_error("fake app cannot listen at " + path_ + ": " + why);
  }
  struct stat info;
  if (stat(path_.c_str(), &info) == 0) inode_ = info.st_ino;
  thread_ = std::thread([this] { serve(); });
}

FakeApp::~FakeApp() {
  (void)!write(stopPipe_[1], "x", 1);
  // The thread still polls these descriptors, so they are closed only after it has ended.
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  // A newer fake app may listen at the same path by now: leave its file alone.
  struct stat info;
  if (stat(path_.c_str(), &info) == 0 && info.st_ino == inode_) ::unlink(path_.c_str());
}

std::vector<std::string> FakeApp::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeApp::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    answer(fd);
    close(fd);
  }
}

void FakeApp::answer(int fd) {
  if (closeBeforeReading_) return;
  std::string request;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
    if (std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  // Input after the first line feed is dropped. A peer that closes early still gets its partial,
  // perhaps empty, text handled.
  if (const size_t feed = request.find('\n'); feed != std::string::npos) request.resize(feed);
  Reply reply = handler_(request);
  {
    // Recorded before the reply goes out, so a peer holding its answer finds its request in
    // requests().
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  // With pieceBytes 4, a reply of 10 bytes goes out as 4, 4 and 2.
  const size_t piece = reply.pieceBytes > 0 ? reply.pieceBytes : reply.bytes.size();
  for (size_t sent = 0; sent < reply.bytes.size();) {
    const ssize_t n = send(fd, reply.bytes.data() + sent,
                           std::min(piece, reply.bytes.size() - sent), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  if (reply.hold) {
    // Silent until the peer gives up and closes, or the fake app stops.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }
}

}  // namespace nimbrel::testing
