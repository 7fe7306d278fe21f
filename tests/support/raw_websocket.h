// A WebSocket client for tests, written on a plain socket so that tests control every byte: the
// upgrade request, frame headers that lie about their length, and whether pings are answered.
// Every read waits at most the time it is given.
#ifndef NIMBREL_TESTS_SUPPORT_RAW_WEBSOCKET_H_
#define NIMBREL_TESTS_SUPPORT_RAW_WEBSOCKET_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel::testing {

class RawWebSocket {
 public:
  enum Opcode : uint8_t { kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };
  struct Frame {
    uint8_t opcode;
    std::string payload;
  };

  // Connects to 127.0.0.1:`port` and sends "GET `target`" as a WebSocket upgrade with the
  // `headers` lines added (Host and Origin are left to the caller). Reads the response head.
  RawWebSocket(uint16_t port, const std::string& target,
               const std::vector<std::string>& headers = {"Host: 127.0.0.1:47074"});
  ~RawWebSocket();
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  // The response head up to the empty line, and what followed it when the upgrade failed.
  const std::string& response() const { return response_; }
  bool upgraded() const { return response_.rfind("HTTP/1.1 101 ", 0) == 0; }

  // Sends one masked frame.
  void send(std::string_view payload, uint8_t opcode = kText);
  // Sends only the head of a text frame that announces `length` bytes.
  void sendHeadOnly(uint64_t length);
  // Sends `bytes` as they are, for instance part of the payload after sendHeadOnly().
  void sendRaw(std::string_view bytes);

  // The next frame from the server. Pings are answered with a pong (and still returned) while
  // answerPings is set. Nothing when the server closed the connection or `timeout` passed.
  std::optional<Frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text message, skipping control frames.
  std::optional<std::string> readText(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads and discards frames until the server closes the TCP connection; false on time-out.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void close();  // closes the socket without a close frame

  bool answerPings = true;

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string response_;
  std::string buffer_;  // bytes read but not yet taken as frames
};

}  // namespace nimbrel::testing

#endif  // NIMBREL_TESTS_SUPPORT_RAW_WEBSOCKET_H_
