#include "core/socket_server.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "protocol/protocol_error.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::connectUnix;
using testing::readUntilClosed;
using testing::sendAll;
using testing::unixExchange;

int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Echoes the request back in brackets, after `delay`.
SocketServer::Handler echo(std::chrono::milliseconds delay = 0ms) {
  return [delay](std::string request, std::function<void(std::string)> reply) {
    if (delay == 0ms) return reply("[" + request + "]");
    std::thread([=] {
      std::this_thread::sleep_for(delay);
      reply("[" + request + "]");
    }).detach();
  };
}

class SocketServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir / "sub/folder/daemon.sock";
};

TEST_F(SocketServerTest, CreatesPrivateFolderAndSocketAndServes) {
  SocketServer server(path, 10s, echo());
  ASSERT_TRUE(server.start().ok());
  EXPECT_TRUE(server.isRunning());
  struct stat st;
  ASSERT_EQ(stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::pair<std::string, std::string> exchanges[] = {
      {"hello\n", "[hello]\n"},
      {"\n", "[]\n"},
      {"one\ntwo\n", "[one]\n"},
  };
  for (const auto& [request, response] : exchanges) {
    EXPECT_EQ(unixExchange(path, request), response) << request;
  }
  // No line feed, then the client ends its side: the bytes so far are the request.
  int fd = connectUnix(path);
  ASSERT_TRUE(sendAll(fd, "half"));
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(readUntilClosed(fd), "[half]\n");
  close(fd);
  // Connecting and leaving without a byte gets nothing.
  fd = connectUnix(path);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(readUntilClosed(fd), "");
  close(fd);
}

TEST_F(SocketServerTest, RefusesOverlongLinesAndKeepsServing) {
  SocketServer server(path, 10s, echo());
  ASSERT_TRUE(server.start().ok());
  int big = connectUnix(path);
  sendAll(big, std::string(2 * 1024 * 1024, 'x'));
  EXPECT_EQ(readUntilClosed(big), "");
  close(big);
  EXPECT_EQ(unixExchange(path, "ok\n"), "[ok]\n");
  // Exactly at the limit the line is still taken.
  EXPECT_EQ(unixExchange(path, std::string(SocketServer::kMaxRequestBytes, 'y') + "\n")->size(),
            SocketServer::kMaxRequestBytes + 3);
}

TEST_F(SocketServerTest, StartFailuresLeaveNothingBehind) {
  const int before = openDescriptors();
  const std::string tooLong = dir.path() + "/" + std::string(104 - dir.path().size() - 1, 'a');
  ASSERT_EQ(tooLong.size(), 104u);
  SocketServer server(tooLong, 10s, echo());
  Status started = server.start();
  ASSERT_FALSE(started.ok()) << "started on a 104-byte path";
  EXPECT_EQ(started.error(), (ProtocolError{ProtocolErrorCode::internalFailure,
                                            "socket path is 104 bytes, over the 103 byte limit"}));
  EXPECT_FALSE(server.isRunning());
  EXPECT_FALSE(exists(tooLong));
  EXPECT_EQ(openDescriptors(), before);

  // A folder that cannot be made names the failed step.
  std::ofstream(dir / "file") << "x";
  SocketServer blocked(dir / "file/inner/daemon.sock", 10s, echo());
  started = blocked.start();
  ASSERT_FALSE(started.ok()) << "started below a regular file";
  EXPECT_EQ(started.error(), (ProtocolError{ProtocolErrorCode::internalFailure,
                                            "createDirectory() failed: Not a directory"}));
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(SocketServerTest, RefusesAFolderOthersCanWriteOrThatIsNotTheUsers) {
  const std::string folder = dir / "Nimbrel";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Row {
    mode_t mode;
    uid_t owner;
    std::string error;  // empty: the server starts
  };
  std::vector<Row> rows = {
      {0777, geteuid(), "may be written by other users (mode 0777); run chmod 700 on it"},
      {0770, geteuid(), "may be written by other users (mode 0770); run chmod 700 on it"},
      {0755, geteuid(), ""},
      {0700, geteuid(), ""},
  };
  // Planting a folder of another user takes root; a plain user sees the mode rows only.
  if (geteuid() == 0) {
    rows.push_back({0700, 65534,
                    "belongs to user 65534, not to this user (0); remove it, or give it to this "
                    "user"});
  }
  for (const Row& row : rows) {
    ASSERT_EQ(chown(folder.c_str(), row.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(folder.c_str(), row.mode), 0);
    SocketServer server(folder + "/daemon.sock", 10s, echo());
    Status started = server.start();
    if (row.error.empty()) {
      EXPECT_TRUE(started.ok()) << started.error().message;
      EXPECT_TRUE(server.isRunning());
      server.stop();
      continue;
    }
    if (started.ok()) {
      ADD_FAILURE() << "started in a folder of mode " << std::oct << row.mode << std::dec
                    << " and owner " << row.owner;
    } else {
      EXPECT_EQ(started.error().message, "checkFolder() failed: " + folder + " " + row.error);
    }
    EXPECT_FALSE(exists(folder + "/daemon.sock")) << "no socket";
  }
  EXPECT_EQ(chown(folder.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
}

TEST_F(SocketServerTest, StartAndStopAreRepeatableAndReplaceStaleFiles) {
  {
    SocketServer stale(path, 10s, echo());
    ASSERT_TRUE(stale.start().ok());
    // Dropped without stop's cleanup of the file: simulate a crashed run.
  }
  mkdir((dir / "sub").c_str(), 0700);
  mkdir((dir / "sub/folder").c_str(), 0700);
  std::ofstream(path) << "stale";

  SocketServer server(path, 10s, echo());
  ASSERT_TRUE(server.start().ok());
  EXPECT_TRUE(server.start().ok());  // harmless
  EXPECT_EQ(unixExchange(path, "a\n"), "[a]\n");
  server.stop();
  EXPECT_FALSE(server.isRunning());
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(connectUnix(path), -1);

  std::ofstream(path) << "not ours";
  server.stop();  // a stopped server leaves the path alone
  EXPECT_TRUE(exists(path));

  ASSERT_TRUE(server.start().ok());  // and can start again
  EXPECT_EQ(unixExchange(path, "b\n"), "[b]\n");
}

TEST_F(SocketServerTest, StopLeavesAFileThatReplacedItsOwnAlone) {
  SocketServer first(path, 10s, echo());
  ASSERT_TRUE(first.start().ok());
  // A second server takes the path over (as a second app used to), then the first stops.
  SocketServer second(path, 10s, echo());
  ASSERT_TRUE(second.start().ok());
  first.stop();
  EXPECT_EQ(unixExchange(path, "still\n"), "[still]\n");
  second.stop();
  EXPECT_FALSE(exists(path));
}

TEST_F(SocketServerTest, DropsSilentClientsAfterTheReadTimeout) {
  SocketServer server(path, 200ms, echo());
  ASSERT_TRUE(server.start().ok());
  int silent = connectUnix(path);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(readUntilClosed(silent, 5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // closed by the server, not by us
  close(silent);
  EXPECT_EQ(unixExchange(path, "still\n"), "[still]\n");
}

// A response larger than the socket holds is written as the client reads it; one the client
// stops reading is given up after the timeout, and the server goes on serving.
TEST_F(SocketServerTest, ResponsesLargerThanTheSocketArriveWholeOrTimeOut) {
  const std::string large(12 * 1024 * 1024, 'z');  // more than the 8 MiB the socket holds
  SocketServer server(path, 2s, [&](std::string request, std::function<void(std::string)> reply) {
    reply(request == "large" ? large : request);
  });
  ASSERT_TRUE(server.start().ok());
  int slow = connectUnix(path);
  int stalled = connectUnix(path);
  ASSERT_TRUE(sendAll(slow, "large\n"));
  ASSERT_TRUE(sendAll(stalled, "large\n"));
  std::this_thread::sleep_for(100ms);  // the server fills both sockets and waits
  const std::string got = readUntilClosed(slow);
  EXPECT_EQ(got.size(), large.size() + 1);
  EXPECT_TRUE(got == large + "\n");  // compared quietly: a failure would print megabytes
  close(slow);
  std::this_thread::sleep_for(2500ms);  // past the timeout, nothing read
  const auto started = std::chrono::steady_clock::now();
  EXPECT_LT(readUntilClosed(stalled, 5s).size(), large.size());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // closed by the server, not by us
  close(stalled);
  EXPECT_EQ(unixExchange(path, "still\n"), "still\n");
}

TEST_F(SocketServerTest, SlowRepliesDoNotHoldUpOthersAndGoneClientsAreHarmless) {
  SocketServer server(path, 10s, [](std::string request, std::function<void(std::string)> reply) {
    const auto delay = request == "slow" ? 300ms : 0ms;
    std::thread([=] {
      std::this_thread::sleep_for(delay);
      reply(request);
    }).detach();
  });
  ASSERT_TRUE(server.start().ok());
  // A client that leaves while its request is being worked on.
  int leaver = connectUnix(path);
  sendAll(leaver, "slow\n");
  close(leaver);

  int slow = connectUnix(path);
  sendAll(slow, "slow\n");
  EXPECT_EQ(unixExchange(path, "fast\n"), "fast\n");  // answered while "slow" still waits
  EXPECT_EQ(readUntilClosed(slow), "slow\n");
  close(slow);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(unixExchange(path, "after\n"), "after\n");
}

// A reply that comes after the server is gone (the app quits while an eval waits for its page)
// is dropped, however its connection's last moments and the loop's end interleave.
TEST_F(SocketServerTest, RepliesAfterTheServerIsGoneAreDropped) {
  for (int round = 0; round < 20; ++round) {
    std::function<void(std::string)> later;
    std::atomic<bool> taken{false};
    auto server = std::make_unique<SocketServer>(
        path, 10s, [&](std::string, std::function<void(std::string)> reply) {
          later = std::move(reply);
          taken = true;
        });
    ASSERT_TRUE(server->start().ok());
    int client = connectUnix(path);
    sendAll(client, "wait\n");
    ASSERT_TRUE(testing::waitUntil([&] { return taken.load(); }, 5s));
    std::thread replier([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
      later("late");
    });
    server.reset();  // while the reply may be on its way
    replier.join();
    close(client);
  }
}

// Running out of descriptors is a passing condition: the server must accept again once some
// are free instead of giving up for good.
TEST_F(SocketServerTest, KeepsAcceptingAfterDescriptorsRunOut) {
  SocketServer server(path, 10s, echo());
  ASSERT_TRUE(server.start().ok());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 6);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    int fd = connectUnix(path);
    if (fd < 0) break;
    clients.push_back(fd);
    sendAll(fd, "queued\n");
  }
  std::this_thread::sleep_for(200ms);  // the server meets the limit in the meantime
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(clients.empty());
  for (int fd : clients) {
    EXPECT_EQ(readUntilClosed(fd, 5s), "[queued]\n");
    close(fd);
  }
  EXPECT_EQ(unixExchange(path, "fresh\n"), "[fresh]\n");
}

}  // namespace
}  // namespace nimbrel
