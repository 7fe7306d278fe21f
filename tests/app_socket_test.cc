// Black-box tests of the real application over its socket, with HOME in a temporary folder.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

class AppSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = startApp(home);
    socket = socketPathIn(home);
  }
  TempDir home;
  std::unique_ptr<ChildProcess> app;
  std::string socket;
};

TEST_F(AppSocketTest, AnswersEachRequestLineWithOneResponseLine) {
  const std::pair<std::string, std::string> exchanges[] = {
      {"{\"op\":\"list_pages\"}\n", "{\"ok\":true,\"pages\":[]}\n"},
      {"{\"op\":\"eval\",\"code\":\"1\"}\n",
       "{\"ok\":false,\"code\":\"no_page\",\"error\":\"no such page connected (see list_pages)\"}\n"},
      {"\n",
       "{\"ok\":false,\"code\":\"malformed_request\",\"error\":\"Body is not a single JSON object\"}\n"},
      // Two lines at once: only the first is answered.
      {"{\"op\":\"list_pages\"}\n{\"op\":\"nope\"}\n", "{\"ok\":true,\"pages\":[]}\n"},
      {"{\"op\":\"Eval\"}\n",
       "{\"ok\":false,\"code\":\"unsupported_op\",\"error\":\"Unrecognized op 'Eval'\"}\n"},
  };
  for (const auto& [request, response] : exchanges) {
    EXPECT_EQ(unixExchange(socket, request), response) << request;
  }
}

TEST_F(AppSocketTest, TakesARequestEndedByHalfCloseAndSurvivesOversizedOnes) {
  int half = connectUnix(socket);
  ASSERT_GE(half, 0);
  sendAll(half, "{\"op\":\"list_pages\"}");
  shutdown(half, SHUT_WR);
  EXPECT_EQ(readUntilClosed(half), "{\"ok\":true,\"pages\":[]}\n");
  close(half);

  // 2 MiB without a line feed is dropped without an answer while another client is served.
  int big = connectUnix(socket);
  ASSERT_GE(big, 0);
  std::thread sender([big] { sendAll(big, std::string(2 * 1024 * 1024, 'x')); });
  EXPECT_EQ(unixExchange(socket, "{\"op\":\"list_pages\"}\n"), "{\"ok\":true,\"pages\":[]}\n");
  sender.join();
  EXPECT_EQ(readUntilClosed(big), "");
  close(big);
  EXPECT_EQ(unixExchange(socket, "{\"op\":\"list_pages\"}\n"), "{\"ok\":true,\"pages\":[]}\n");
}

TEST_F(AppSocketTest, SocketIsPrivateAndRemovedOnTerminate) {
  struct stat st;
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home / "Library/Application Support/Nimbrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
  EXPECT_NE(stat(socket.c_str(), &st), 0);
}

// An app folder that another user planted, or that others may write to, is not used: the log
// says why, and neither the socket nor the page key is made there.
TEST(AppFolderTest, APlantedFolderIsRefusedWithAClearLine) {
  struct Row {
    mode_t mode;
    uid_t owner;
    std::string line;
  };
  std::vector<Row> rows = {{0777, geteuid(), "may be written by other users (mode 0777)"}};
  if (geteuid() == 0) rows.push_back({0755, 65534, "belongs to user 65534, not to this user (0)"});
  for (const Row& row : rows) {
    TempDir home;
    const std::string folder = home / "Library/Application Support/Nimbrel";
    ASSERT_EQ(::system(("mkdir -p '" + folder + "'").c_str()), 0);
    ASSERT_EQ(chmod(folder.c_str(), row.mode), 0);
    ASSERT_EQ(chown(folder.c_str(), row.owner, static_cast<gid_t>(-1)), 0);
    ChildProcess app({appPath()},
                     {{"HOME", home.path()},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-test-bus"}});
    std::this_thread::sleep_for(3s);  // time to start and give up on the folder
    app.signal(SIGTERM);
    app.wait();
    const std::string log = app.readAllStderr();
    EXPECT_NE(log.find("socket failed: checkFolder() failed: " + folder + " " + row.line),
              std::string::npos)
        << log;
    EXPECT_NE(access(socketPathIn(home).c_str(), F_OK), 0) << "no socket";
    EXPECT_NE(access((folder + "/page-key").c_str(), F_OK), 0) << "no page key";
    EXPECT_EQ(chown(folder.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);  // for the clean-up
  }
}

}  // namespace
}  // namespace nimbrel::testing
