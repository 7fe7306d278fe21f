// CPU time the running application spends taking in an 8 MiB /result post that arrives in
// 64 KiB pieces; CPU time per MB of a 1 MB string result that a WebSocket page sends for an eval
// of the helper's socket, from the page's message to the helper's answer; and, in-process, what
// finding the request costs when the whole buffer is parsed again after every piece compared
// with the incremental reader the listener uses.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/page_client.h"
#include "support/test_support.h"
#include "browser/http/http_request.h"

namespace {

using nimbrel::testing::connectLoopback;
using nimbrel::testing::sendAll;

constexpr size_t kBody = 8 * 1024 * 1024 - 1024;  // the whole request stays under 8 MiB
constexpr size_t kPiece = 64 * 1024;
constexpr int kPosts = 30;
constexpr size_t kWebSocketValue = 1024 * 1024;
constexpr int kWebSocketResults = 100;

// The post with the token `token` of a page's stream.
std::string postBytes(const std::string& token) {
  std::string value(kBody - 64, 'v');
  std::string body = R"({"cmdId":"c999999","ok":true,"value":")" + value + "\"}";
  return "POST /result?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:47074\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// User and system CPU seconds of process `pid`.
struct CPU {
  double user = 0, system = 0;
};
CPU cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  CPU cpu;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) cpu.user = std::stod(field) / tick;
    if (i == 15) cpu.system = std::stod(field) / tick;
  }
  return cpu;
}

std::string listPages(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = "{\"op\":\"list_pages\"}\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

// App CPU per MB of a 1 MB string result: a page on a WebSocket answers kWebSocketResults evals
// sent through the helper's socket, each with the same 1 MB string.
void webSocketResults(pid_t app, const std::string& key, const std::string& socketPath) {
  nimbrel::testing::PageJoin join;
  join.key = key;
  join.url = "http://127.0.0.1:8000/";
  nimbrel::testing::JoinedSocket joined = nimbrel::testing::joinWebSocket(47074, join);
  if (!joined.welcomed()) {
    std::fprintf(stderr, "the WebSocket page was not welcomed: %s\n", joined.failure.c_str());
    return;
  }
  nimbrel::testing::RawWebSocket& page = *joined.ws;
  const std::string value = "\"" + std::string(kWebSocketValue - 2, 'v') + "\"";

  const CPU before = cpuSeconds(app);
  for (int i = 0; i < kWebSocketResults; ++i) {
    int helper = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (::connect(helper, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    sendAll(helper, "{\"op\":\"eval\",\"code\":\"v\",\"page\":\"" + joined.id + "\"}\n");
    const std::string command = page.readText(std::chrono::seconds(10)).value_or("");
    const size_t idAt = command.find("\"cmdId\":\"") + 9;
    const std::string id = command.substr(idAt, command.find('"', idAt) - idAt);
    page.send(R"({"type":"result","cmdId":")" + id + R"(","ok":true,"value":)" + value + "}");
    std::string answer;
    char buf[65536];
    for (ssize_t n; answer.find('\n') == std::string::npos &&
                    (n = ::recv(helper, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    ::close(helper);
    if (answer.size() < kWebSocketValue) {
      std::fprintf(stderr, "eval %d got no value: %.80s\n", i, answer.c_str());
      return;
    }
  }
  const CPU after = cpuSeconds(app);
  const double total = (after.user - before.user + after.system - before.system) * 1000;
  const double perMB = total / kWebSocketResults / (kWebSocketValue / 1e6);
  std::printf("application CPU time per MB of a 1 MB string result on a WebSocket, message to the "
              "helper's answer: %.2f ms (mean of %d results)\n", perMB, kWebSocketResults);
}

void incrementalComparison(const std::string& bytes) {
  using Clock = std::chrono::steady_clock;
  auto time = [&](auto&& feed) {
    auto start = Clock::now();
    bool found = false;
    for (size_t end = kPiece; !found; end = std::min(end + kPiece, bytes.size())) {
      found = feed(std::string_view(bytes.data(), end)).has_value();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  double whole = time([](std::string_view b) { return nimbrel::HTTPRequest::parse(b); });
  nimbrel::HTTPRequestReader reader;
  double incremental = time([&](std::string_view b) { return reader.feed(b); });
  std::printf("finding the request in 64 KiB pieces, in-process: whole buffer parsed each time "
              "%.2f ms, incremental reader %.2f ms\n", whole, incremental);

  // The two JSON steps a result post takes: reading the body, writing the value back.
  const std::string body = bytes.substr(bytes.find("\r\n\r\n") + 4);
  auto start = Clock::now();
  boost::json::value parsed = boost::json::parse(body);
  const double read = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  start = Clock::now();
  std::string text;
  text.reserve(body.size());
  text = boost::json::serialize(parsed.at("value"));
  const double written = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("in-process JSON of the 8 MiB body: read %.2f ms, value written back %.2f ms\n", read,
              written);
}

}  // namespace

// With the argument "websocket", measures only the WebSocket results (for a profiler).
int main(int argc, char** argv) {
  const bool webSocketOnly = argc > 1 && std::string(argv[1]) == "websocket";
  if (!webSocketOnly) incrementalComparison(postBytes(std::string(43, 'k')));

  char home[] = "/tmp/nimbrel-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  pid_t app = fork();
  if (app == 0) {
    setenv("HOME", home, 1);
    execl(NIMBREL_APP_PATH, NIMBREL_APP_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socketPath =
      std::string(home) + "/Library/Application Support/Nimbrel/daemon.sock";
  for (int i = 0; i < 200 && !std::filesystem::exists(socketPath); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string key;
  std::getline(std::ifstream(std::string(home) + "/Library/Application Support/Nimbrel/page-key"),
               key);
  // Make sure the port belongs to the application just started: a page registers through the
  // handshake and opens its stream; the posts carry its token.
  nimbrel::testing::PageJoin join;
  join.key = key;
  join.title = "bench-probe";
  const nimbrel::testing::FallbackRegistration registration =
      nimbrel::testing::registerOverHTTP(47074, join);
  const std::string bytes = postBytes(registration.token);
  int probe = registration.ok() ? connectLoopback(47074) : -1;
  const std::string open = "GET /events?token=" + registration.token + " HTTP/1.1\r\n\r\n";
  if (probe >= 0) ::send(probe, open.data(), open.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (probe < 0 || listPages(socketPath).find("bench-probe") == std::string::npos) {
    std::fprintf(stderr, "another process holds 127.0.0.1:47074; stop it and run again\n");
    kill(app, SIGTERM);
    waitpid(app, nullptr, 0);
    return 1;
  }
  const CPU before = cpuSeconds(app);
  for (int i = 0; i < (webSocketOnly ? 0 : kPosts); ++i) {
    int fd = connectLoopback(47074);
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      size_t n = std::min(kPiece, bytes.size() - at);
      if (::send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    char buf[1024];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  const CPU after = cpuSeconds(app);
  const double user = (after.user - before.user) * 1000 / kPosts;
  const double system = (after.system - before.system) * 1000 / kPosts;
  if (!webSocketOnly) {
    std::printf("application CPU time per 8 MiB /result post in 64 KiB pieces: %.1f ms "
                "(user %.1f, system %.1f; mean of %d posts; %s)\n",
                user + system, user, system, kPosts, NIMBREL_APP_PATH);
  }
  webSocketResults(app, key, socketPath);
  ::close(probe);

  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  std::filesystem::remove_all(home);
  return 0;
}
