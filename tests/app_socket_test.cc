// Black-box tests of the real application over its socket, with HOME in a temporary folder.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace nimbrel::testing
