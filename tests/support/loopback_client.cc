/*
 * Collects what a loopback socket delivers in one growing buffer and searches that buffer, so
 * bytes outlive the call that read them. readSome() does one wait and one receive; the public
 * reads loop over it with a deadline fixed at their start, so many small arrivals cannot stretch
 * the timeout. closedWithin() stands apart: it looks at the socket without taking bytes or setting
 * closed_.
 */
#include "support/loopback_client.h"

#include <poll.h>
#include <unistd.h>

#include "support/test_support.h"

namespace nimbrel::testing {

LoopbackClient::LoopbackClient(uint16_t port, int family) : fd_(connectLoopback(port, family)) {}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackClient::send(std::string_view bytes) { sendAll(fd_, bytes); }

bool LoopbackClient::readSome(std::chrono::steady_clock::time_point deadline) {
  // A client that never connected reads as one the peer has closed, at once: a test that reads
  // from a stopped listener must not wait out its time.
  if (fd_ < 0) {
    closed_ = true;
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

const std::string& LoopbackClient::readUntil(std::string_view needle,
                                             std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search comes before the read, so a needle already in the buffer returns without touching
  // the socket.
  while (received_.find(needle, from) == std::string::npos && readSome(deadline)) {
  }
  return received_;
}

bool LoopbackClient::arrived(std::string_view needle, std::chrono::milliseconds timeout) {
  return readUntil(needle, timeout).find(needle) != std::string::npos;
}

std::string LoopbackClient::readNext(std::string_view needle, std::chrono::milliseconds timeout) {
  // With 10 bytes already held, both the search and the result start at offset 10, so an earlier
  // copy of the needle is ignored.
  const size_t from = received_.size();
  return readUntil(needle, timeout, from).substr(from);
}

const std::string& LoopbackClient::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readSome(deadline)) {
  }
  return received_;
}

bool LoopbackClient::closedWithin(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // The socket turns readable for data as well as for its end, so only a peek of 0 or an error
  // means closed.
  return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

}  // namespace nimbrel::testing
