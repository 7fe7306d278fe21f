/*
 * Speaks the client side of WebSocket over a plain loopback socket, with ways to send broken or
 * partial frames. The constructor sends the upgrade and splits the answer from whatever follows
 * it. All parsing works on buffer_: fill() tops it up to a wanted size, and read() takes one whole
 * frame off its front. readText() builds on read(), while waitClosed() goes to the socket directly
 * and throws away what it receives.
 */
#include "support/raw_websocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_support.h"

namespace nimbrel::testing {

namespace {

// A frame head from the client: FIN, `opcode`, the mask bit and the length in its shortest form,
// then the masking key.
std::string frameHead(uint8_t opcode, uint64_t length, const uint8_t (&mask)[4]) {
  std::string head;
  head += static_cast<char>(0x80 | opcode);
  // Lengths up to 125 fit in the second byte itself. A length of 300 (0x012C) becomes the marker
  // 126 and the bytes 0x01 0x2C; above 65535 the marker is 127 and eight bytes follow, highest
  // first.
  if (length < 126) {
    head += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    head += static_cast<char>(0x80 | 126);
    head += static_cast<char>(length >> 8);
    head += static_cast<char>(length & 0xFF);
  } else {
    head += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xFF);
  }
  head.append(reinterpret_cast<const char*>(mask), 4);
  return head;
}

}  // namespace

RawWebSocket::RawWebSocket(uint16_t port, const std::string& target,
                           const std::vector<std::string>& headers) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) return;
  std::string request = "GET " + target + " HTTP/1.1\r\n";
  for (const std::string& line : headers) request += line + "\r\n";
  request +=
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  sendAll(fd_, request);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Asking for one byte more than is held means waiting for any new data, since the length of the
  // head is not known beforehand.
  while (buffer_.find("\r\n\r\n") == std::string::npos && fill(buffer_.size() + 1, deadline)) {
  }
  size_t end = buffer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    response_ = buffer_;
    buffer_.clear();
    return;
  }
  response_ = buffer_.substr(0, end + 4);
  // Bytes after the head stay in the buffer, because the server's first frame may arrive together
  // with its upgrade answer.
  buffer_.erase(0, end + 4);
  if (!upgraded()) {
    // Keep the body of a refusal with the head; the server closes after it.
    while (fill(buffer_.size() + 1, deadline)) {
    }
    response_ += buffer_;
    buffer_.clear();
  }
}

RawWebSocket::~RawWebSocket() { close(); }

void RawWebSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor keeps the destructor from closing it a second time, and makes later
  // reads fail at once.
  fd_ = -1;
}

bool RawWebSocket::fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  // The size is tested before the deadline, so data already buffered is served even when no time
  // is left.
  while (buffer_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

void RawWebSocket::send(std::string_view payload, uint8_t opcode) {
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame = frameHead(opcode, payload.size(), mask);
  for (size_t i = 0; i < payload.size(); ++i) {
    // The four mask bytes repeat along the payload: byte 0 and byte 4 both use 0x12, so an H
    // (0x48) goes out as 0x5A.
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  sendAll(fd_, frame);
}

void RawWebSocket::sendHeadOnly(uint64_t length) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  // The head promises `length` bytes of payload but none follow, so even a huge length costs no
  // memory here.
  sendAll(fd_, frameHead(kText, length, mask));
}

void RawWebSocket::sendRaw(std::string_view bytes) { sendAll(fd_, bytes); }

std::optional<RawWebSocket::Frame> RawWebSocket::read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Nothing is removed from the buffer until the whole frame is there. After a time-out the next
  // call therefore starts again at the same frame head.
  if (!fill(2, deadline)) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer_[i]); };
  const uint8_t opcode = byte(0) & 0x0F;
  uint64_t length = byte(1) & 0x7F;
  size_t at = 2;
  if (length == 126 || length == 127) {
    const size_t extra = length == 126 ? 2 : 8;
    if (!fill(at + extra, deadline)) return std::nullopt;
    length = 0;
    // The bytes are joined highest first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    for (size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + i);
    at += extra;
  }
  if (!fill(at + length, deadline)) return std::nullopt;
  Frame frame{opcode, buffer_.substr(at, length)};
  buffer_.erase(0, at + length);
  // The pong repeats the ping's payload, and the ping itself is still returned to the caller.
  if (opcode == kPing && answerPings) send(frame.payload, kPong);
  return frame;
}

std::optional<std::string> RawWebSocket::readText(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Only the time left is passed on, so skipped pings and other frames do not extend the
    // caller's timeout.
    std::optional<Frame> frame = read(left);
    if (!frame || frame->opcode == kClose) return std::nullopt;
    if (frame->opcode == kText) return frame->payload;
  }
}

bool RawWebSocket::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Short waits of 50 ms bring the loop back to its deadline check while the peer is silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[65536];
    if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
  }
  return false;
}

}  // namespace nimbrel::testing
