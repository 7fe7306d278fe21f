// Black-box tests of one app per user: a second `nimbrel` with the same HOME steps aside and
// leaves the first one serving, with and without a session bus; `nimbrel --reset-key` reaches
// the running one the same way.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/page_client.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kNoBus = "unix:path=/nonexistent/nimbrel-test-bus";

// An event stream on the app's port, registered through the handshake as a page titled
// `title`; -1 if the port is not ours.
int openPage(const std::string& title, const std::string& key) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47074);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  PageJoin join;
  join.key = key;
  join.title = title;
  const FallbackRegistration registration = registerOverHTTP(47074, join);
  if (!registration.ok()) {
    ::close(fd);
    return -1;
  }
  sendAll(fd, "GET /events?token=" + registration.token +
                  " HTTP/1.1\r\nHost: 127.0.0.1:47074\r\n\r\n");
  return fd;
}

std::string listPages(const std::string& socket) {
  return unixExchange(socket, "{\"op\":\"list_pages\"}\n").value_or("(no answer)");
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs the scenario with `bus` as the session bus address of both launches.
void secondLaunchLeavesTheFirstServing(const std::string& bus, bool expectActivation) {
  TempDir home;
  const Env env = {{"HOME", home.path()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", bus}};
  const std::string socket = socketPathIn(home);
  ChildProcess first({appPath()}, env);
  ASSERT_TRUE(waitUntil([&] { return listPages(socket).find("\"ok\":true") != std::string::npos; }))
      << "the first app serves";
  int page = openPage("first-page", pageKeyIn(home));
  ASSERT_GE(page, 0);
  ASSERT_TRUE(waitUntil([&] { return listPages(socket).find("first-page") != std::string::npos; }));
  const ino_t inode = inodeOf(socket);

  ChildProcess second({appPath()}, env);
  EXPECT_EQ(second.wait(), 0);
  const std::string secondLog = second.readAllStderr();
  EXPECT_NE(secondLog.find("Nimbrel is already running"), std::string::npos) << secondLog;
  EXPECT_EQ(secondLog.find("socket at"), std::string::npos) << secondLog;
  EXPECT_EQ(secondLog.find("browser listener"), std::string::npos) << secondLog;

  EXPECT_EQ(inodeOf(socket), inode) << "the socket file is the first app's";
  EXPECT_NE(listPages(socket).find("first-page"), std::string::npos) << "its pages stay";
  ::close(page);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(inodeOf(socket), 0u) << "the first app removes its own socket file";
  const std::string firstLog = first.readAllStderr();
  EXPECT_EQ(firstLog.find("asked to show itself") != std::string::npos, expectActivation)
      << firstLog;
}

TEST(SingleInstanceTest, SecondLaunchWithoutSessionBusStepsAside) {
  secondLaunchLeavesTheFirstServing(kNoBus, /*expectActivation=*/false);
}

TEST(SingleInstanceTest, SecondLaunchOnTheSessionBusShowsTheFirst) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  secondLaunchLeavesTheFirstServing(bus.address(), /*expectActivation=*/true);
}

// A crash leaves the lock free (the kernel drops it) and a stale socket file that the next app
// replaces.
TEST(SingleInstanceTest, ACrashedAppLeavesNothingInTheWay) {
  TempDir home;
  const std::string socket = socketPathIn(home);
  auto crashed = startApp(home);
  crashed->signal(SIGKILL);
  crashed->wait();
  ASSERT_NE(inodeOf(socket), 0u) << "the stale file is there";

  auto next = startApp(home);
  EXPECT_NE(listPages(socket).find("\"ok\":true"), std::string::npos);
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0);
}

// Each stop signal quits the app cleanly: exit status 0 and its socket file removed.
TEST(SingleInstanceTest, EveryStopSignalQuitsCleanly) {
  for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir home;
    const std::string socket = socketPathIn(home);
    auto app = startApp(home);
    ASSERT_NE(listPages(socket).find("\"ok\":true"), std::string::npos) << strsignal(stop);
    app->signal(stop);
    EXPECT_EQ(app->wait(), 0) << strsignal(stop);
    EXPECT_EQ(inodeOf(socket), 0u) << strsignal(stop);
  }
}

// Without its lock nothing tells two launches apart, so the app serves nothing and says why.
TEST(SingleInstanceTest, ALockFileThatCannotBeOpenedMeansNoServing) {
  TempDir home;
  const std::string socket = socketPathIn(home);
  const std::string folder = socket.substr(0, socket.rfind('/'));
  ASSERT_EQ(::system(("mkdir -p '" + folder + "/nimbrel.lock'").c_str()), 0);
  ChildProcess app({appPath()}, {{"HOME", home.path()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", kNoBus}});
  EXPECT_EQ(app.wait(), 1);
  const std::string log = app.readAllStderr();
  EXPECT_NE(log.find("cannot open the lock file " + folder + "/nimbrel.lock: Is a directory; "
                     "Nimbrel does not start without it"),
            std::string::npos)
      << log;
  EXPECT_EQ(inodeOf(socket), 0u) << "no socket";
  EXPECT_EQ(openPage("p", "k"), -1) << "no browser port";
}

// `nimbrel --reset-key` with the folder of `home`; its exit status, standard output and error.
struct ResetRun {
  std::optional<int> status;
  std::string out, err;
};
ResetRun resetKey(const TempDir& home, const std::string& bus) {
  ChildProcess run({appPath(), "--reset-key"}, {{"HOME", home.path()},
                                                {"DISPLAY", std::nullopt},
                                                {"WAYLAND_DISPLAY", std::nullopt},
                                                {"DBUS_SESSION_BUS_ADDRESS", bus}});
  ResetRun result;
  result.out = run.readAllStdout();
  result.err = run.readAllStderr();
  result.status = run.wait();
  return result;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Without a running app the option writes the key file itself; with one it runs that cannot be
// reached, it changes nothing, since the app would go on admitting the old key.
TEST(ResetKeyTest, TheFileIsRewrittenOnlyWhenNoAppRuns) {
  TempDir home;
  const std::string keyFile = home / "Library/Application Support/Nimbrel/page-key";
  const std::string done =
      "nimbrel: the page key was reset; snippets pasted before no longer join, copy a new one "
      "with nimbrel --snippet\n";
  ResetRun first = resetKey(home, kNoBus);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, done);
  const std::string key = pageKeyIn(home);
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  ResetRun second = resetKey(home, kNoBus);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, done);
  EXPECT_NE(pageKeyIn(home), key);
  EXPECT_EQ(pageKeyIn(home).size(), 43u);

  auto app = startApp(home);  // no session bus
  const std::string kept = pageKeyIn(home);
  const int page = openPage("kept-page", kept);
  ASSERT_GE(page, 0);
  ASSERT_TRUE(waitUntil(
      [&] { return listPages(socketPathIn(home)).find("kept-page") != std::string::npos; }));
  ResetRun refused = resetKey(home, kNoBus);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "nimbrel: Nimbrel is running but cannot be reached without a session bus; use Reset "
            "Page Key... in its menu, or quit it and run nimbrel --reset-key again\n");
  EXPECT_EQ(pageKeyIn(home), kept);
  EXPECT_NE(listPages(socketPathIn(home)).find("kept-page"), std::string::npos);
  ::close(page);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

// With the app running on the session bus, the option has the app make the key: its pages are
// told and dropped, the old key admits nothing, and the snippet carries the new key.
TEST(ResetKeyTest, TheRunningAppResetsWhenAskedOverTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempDir home;
  const std::string socket = socketPathIn(home);
  auto app = startApp(home, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const std::string oldKey = pageKeyIn(home);
  const int page = openPage("joined-page", oldKey);
  ASSERT_GE(page, 0);
  ASSERT_TRUE(waitUntil([&] { return listPages(socket).find("joined-page") != std::string::npos; }));

  ResetRun reset = resetKey(home, bus.address());
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out,
            "nimbrel: the running Nimbrel reset the page key and disconnected every page; copy a "
            "new snippet from its menu (Website connect) or with nimbrel --snippet\n");

  const std::string told = readUntilClosed(page, 5s);
  ::close(page);
  const std::string last = "event: key-reset\ndata: reset\n\n";
  ASSERT_GE(told.size(), last.size()) << told;
  EXPECT_EQ(told.substr(told.size() - last.size()), last) << told;
  EXPECT_EQ(listPages(socket).find("joined-page"), std::string::npos);

  const std::string newKey = pageKeyIn(home);
  EXPECT_EQ(newKey.size(), 43u);
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(openPage("stale-page", oldKey), -1) << "the old key proves nothing";
  const int fresh = openPage("fresh-page", newKey);
  EXPECT_TRUE(waitUntil([&] { return listPages(socket).find("fresh-page") != std::string::npos; }));
  ::close(fresh);

  ChildProcess snippet({appPath(), "--snippet"}, {{"HOME", home.path()}});
  EXPECT_NE(snippet.readAllStdout().find(newKey), std::string::npos);
  EXPECT_EQ(snippet.wait(), 0);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

}  // namespace
}  // namespace nimbrel::testing
