#include "app/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace nimbrel {
namespace {

// Another program's socket listening on a free port of 127.0.0.1 while it lives.
class HeldPort {
 public:
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Each failure is worded as the menu and the log have always shown it: a failed step of the
// socket by its own message, anything else as the whole error.
// What the log shows of each server's start: nothing while it serves.
std::optional<std::string> loggedListener(const Servers::Started& started) {
  if (started.listener.ok()) return std::nullopt;
  return started.listener.error().rendered();
}
std::optional<std::string> loggedSocket(const Servers::Started& started) {
  if (started.socket.ok()) return std::nullopt;
  return started.socket.error().message;
}

TEST(ServersTest, StartFailuresKeepTheirWording) {
  nimbrel::testing::TempDir home;
  std::ofstream(home / "file") << "x";
  const std::string longFolder = home / std::string(120, 'n');
  struct Row {
    std::string socketPath;
    std::optional<std::string> listenerFailure;
    std::optional<std::string> socketFailure;
    std::optional<std::string> listenerLine;
  };
  const Row rows[] = {
      {home / "Nimbrel/daemon.sock", std::nullopt, std::nullopt, std::nullopt},
      // The key cannot be kept, so the listener does not start; the socket's folder cannot be
      // made either.
      {home / "file/Nimbrel/daemon.sock",
       "ProtocolError(code: internalFailure, message: \"cannot create the folder of the page "
       "key " + (home / "file/Nimbrel/page-key") + ": Not a directory\")",
       "createDirectory() failed: Not a directory",
       "cannot create the folder of the page key " + (home / "file/Nimbrel/page-key") +
           ": Not a directory"},
      {longFolder + "/daemon.sock", std::nullopt,
       "ProtocolError(code: internalFailure, message: \"socket path is " +
           std::to_string(longFolder.size() + 12) + " bytes, over the 103 byte limit\")",
       std::nullopt},
  };
  for (const Row& row : rows) {
    Servers::Options options;
    options.socketPath = row.socketPath;
    Servers servers(options);
    const Servers::Started started = servers.start();
    EXPECT_EQ(loggedListener(started), row.listenerFailure) << row.socketPath;
    EXPECT_EQ(loggedSocket(started), row.socketFailure) << row.socketPath;
    if (row.listenerLine) {
      EXPECT_EQ(started.listenerLine, *row.listenerLine) << row.socketPath;
    }
    EXPECT_FALSE(started.listenerPortInUse) << row.socketPath;
    EXPECT_EQ(servers.pageKey().empty(), !started.listener.ok()) << row.socketPath;
    servers.stop();
  }
}

// A port another program holds is told apart from other failures, and the listener alone can be
// started again once it is free, with the socket left as it was.
TEST(ServersTest, AHeldPortIsNamedAndTheListenerStartsOnceItIsFree) {
  nimbrel::testing::TempDir home;
  auto holder = std::make_unique<HeldPort>();
  ASSERT_NE(holder->port(), 0);
  Servers::Options options;
  options.port = holder->port();
  options.socketPath = home / "Nimbrel/daemon.sock";
  Servers servers(options);

  const Servers::Started started = servers.start();
  EXPECT_TRUE(started.listenerPortInUse);
  EXPECT_EQ(started.listenerLine, "Port " + std::to_string(options.port) +
                                      " is in use by another program; Nimbrel keeps trying");
  ASSERT_FALSE(started.listener.ok());
  EXPECT_TRUE(started.listener.error().message.starts_with("cannot listen on 127.0.0.1:"));
  EXPECT_TRUE(started.socket.ok());
  EXPECT_TRUE(servers.startListener().listenerPortInUse) << "still held";

  holder.reset();
  const Servers::Started again = servers.startListener();
  EXPECT_TRUE(again.listener.ok());
  EXPECT_FALSE(again.listenerPortInUse);
  EXPECT_TRUE(nimbrel::testing::unixExchange(options.socketPath, "{\"op\":\"list_pages\"}\n"))
      << "the socket kept serving";
  servers.stop();
}

}  // namespace
}  // namespace nimbrel
