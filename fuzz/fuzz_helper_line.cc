// The helper's whole line handler: the input's first line is what the MCP client sends, the rest
// is what a fake application answers on the socket. Every line must get at most one line out.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "mcpkit/daemon_client.h"
#include "mcpkit/mcp_server.h"

namespace {

// A socket in a private folder; one thread answers each connection with `answer`.
struct FakeApp {
  FakeApp() {
    char pattern[] = "/tmp/nimbrel-fuzz-XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/s.sock";
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 || pipe(stop) != 0) {
      std::abort();
    }
  }
  // Serves one connection in the background while the helper calls.
  std::thread serveOne(std::string answer) {
    return std::thread([this, answer = std::move(answer)] {
      pollfd p[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(p, 2, 5000) <= 0 || !(p[0].revents & POLLIN)) return;  // the helper made no call
      int fd = accept(listener, nullptr, nullptr);
      char buf[65536];
      (void)recv(fd, buf, sizeof buf, 0);
      (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
    });
  }
  std::string dir, path;
  int listener = -1;
  int stop[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeApp app;
  static int devnull = open("/dev/null", O_WRONLY);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view line = input.substr(0, nl);
  const std::string answer(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));
  if (line.empty()) return 0;

  // Output goes to a memory file, so that a large answer never blocks the writer.
  const int out = memfd_create("helper-out", 0);
  if (out < 0) std::abort();
  std::thread server = app.serveOne(answer);
  {
    nimbrel::MCPServer mcp(nimbrel::DaemonClient(app.path, 1.0), out, devnull);
    mcp.handle(line);
  }
  // Wake the fake app if the helper never connected.
  char one = 1, drained;
  (void)write(app.stop[1], &one, 1);
  server.join();
  (void)read(app.stop[0], &drained, 1);

  std::string written;
  char buf[65536];
  lseek(out, 0, SEEK_SET);
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  close(out);
  // At most one line, ending with its line feed.
  const size_t first = written.find('\n');
  if (!written.empty() && first != written.size() - 1) std::abort();
  return 0;
}
