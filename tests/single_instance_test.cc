// Black-box tests of one app per user: a second `nimbrel` with the same HOME steps aside and
// leaves the first one serving, with and without a session bus; `nimbrel --reset-key` reaches
// the running one the same way.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/page_client.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kNoBus = "unix:path=/nonexistent/nimbrel-test-bus";

// An event stream on the app's port, registered through the handshake as a page titled
// `title`; -1 if the port is not ours.
int openPage(const std::string& title, const std::string& key) {
  const int fd = connectLoopback(47074);
  if (fd < 0) return -1;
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
      "nimbrel: the page key was reset; snippets pasted and bookmarks made before no longer "
      "join: copy a new snippet with nimbrel --snippet, and make a new bookmark with Connect "
      "with a Bookmark... in the menu\n";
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
            "new snippet from its menu (Copy Snippet) or with nimbrel --snippet, and make a new "
            "bookmark with Connect with a Bookmark...\n");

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

// Holds `path` locked (flock `operation`) the way a Nimbrel process does, until destroyed.
class HeldLock {
 public:
  HeldLock(const std::string& path, int operation)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, operation | LOCK_NB) != 0) release();
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A launch that finds the lock held by something other than a running app waits for it and then
// serves. `nimbrel --reset-key` at work holds the reset gate with the lock, so the launch knows
// it for what it is, bus or no bus; a holder without the gate (an app between taking the lock and
// the bus name, or quitting) answers nobody on the bus, so the launch tries the lock again.
TEST(ResetKeyTest, ALaunchWaitsForALockThatNoAppHolds) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  struct Case {
    const char* holder;
    bool gate;
    bool onBus;
  };
  for (const Case& c : {Case{"--reset-key, no session bus", true, false},
                        Case{"--reset-key, session bus", true, true},
                        Case{"the lock alone, session bus", false, true}}) {
    SCOPED_TRACE(c.holder);
    TempDir home;
    ASSERT_EQ(resetKey(home, kNoBus).status, 0) << "makes the folder and a key";
    const std::string socket = socketPathIn(home);
    const std::string folder = socket.substr(0, socket.rfind('/') + 1);
    HeldLock gate(folder + "nimbrel-reset.lock", LOCK_EX);
    HeldLock lock(folder + "nimbrel.lock", LOCK_EX);
    ASSERT_TRUE(gate.held() && lock.held());
    if (!c.gate) gate.release();

    ChildProcess app({appPath()}, {{"HOME", home.path()},
                                   {"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", c.onBus ? bus.address() : kNoBus}});
    // Long enough for the app to meet the held lock, well short of how long it waits.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(app.wait(0ms), std::nullopt) << "the app waits instead of stepping aside";
    EXPECT_EQ(inodeOf(socket), 0u) << "and serves nothing meanwhile";
    lock.release();  // the lock first, then the gate, as --reset-key lets go
    gate.release();

    EXPECT_TRUE(waitUntil([&] {
      return app.wait(0ms) || listPages(socket).find("\"ok\":true") != std::string::npos;
    }));
    EXPECT_EQ(app.wait(0ms), std::nullopt) << "the app serves";
    const int page = openPage("after-the-wait", pageKeyIn(home));
    EXPECT_GE(page, 0);
    if (page >= 0) ::close(page);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    const std::string log = app.readAllStderr();
    EXPECT_EQ(log.find("already running"), std::string::npos) << log;
  }
}

// The wait is bounded. A --reset-key that keeps the lock sends the launch away within a few
// seconds with status 1 (it serves nothing and says why); a holder without the gate that never
// answers on the bus is taken for an app of another session, as before: status 0.
TEST(ResetKeyTest, ALaunchStopsWaitingForALockThatStaysHeld) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  struct Case {
    const char* holder;
    bool gate;
    bool onBus;
    int status;
    const char* logged;
  };
  for (const Case& c :
       {Case{"--reset-key, no session bus", true, false, 1, "nimbrel --reset-key holds "},
        Case{"--reset-key, session bus", true, true, 1, "nimbrel --reset-key holds "},
        Case{"the lock alone, session bus", false, true, 0,
             "the running Nimbrel did not answer on the session bus"}}) {
    SCOPED_TRACE(c.holder);
    TempDir home;
    ASSERT_EQ(resetKey(home, kNoBus).status, 0);
    const std::string socket = socketPathIn(home);
    const std::string folder = socket.substr(0, socket.rfind('/') + 1);
    HeldLock gate(folder + "nimbrel-reset.lock", LOCK_EX);
    const HeldLock lock(folder + "nimbrel.lock", LOCK_EX);
    ASSERT_TRUE(gate.held() && lock.held());
    if (!c.gate) gate.release();
    ChildProcess app({appPath()}, {{"HOME", home.path()},
                                   {"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", c.onBus ? bus.address() : kNoBus}});
    EXPECT_EQ(app.wait(15s), c.status);
    const std::string log = app.readAllStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(inodeOf(socket), 0u);
  }
}

// `nimbrel --reset-key` racing an app's start, a few times over with the app a few milliseconds
// ahead (about where its claim of the lock meets the reset's, on a developer's machine):
// whichever takes the lock first, the app serves, admits the key that is in the file, and the
// reset succeeds (by rewriting the file, or by asking the app).
TEST(ResetKeyTest, AResetRacingALaunchLeavesTheAppServing) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  for (const auto head : {0ms, 5ms, 10ms, 15ms, 20ms, 25ms}) {
    SCOPED_TRACE("the app starts " + std::to_string(head.count()) + " ms ahead");
    TempDir home;
    const Env env = {{"HOME", home.path()},
                     {"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    ChildProcess app({appPath()}, env);
    std::this_thread::sleep_for(head);
    ChildProcess reset({appPath(), "--reset-key"}, env);
    EXPECT_EQ(reset.wait(20s), 0) << reset.readAllStderr();

    const std::string socket = socketPathIn(home);
    EXPECT_TRUE(waitUntil([&] {
      return app.wait(0ms) || listPages(socket).find("\"ok\":true") != std::string::npos;
    }));
    EXPECT_EQ(app.wait(0ms), std::nullopt) << "the app serves";
    const int page = openPage("raced-page", pageKeyIn(home));
    EXPECT_GE(page, 0) << "the app admits the key in the file";
    if (page >= 0) ::close(page);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    const std::string log = app.readAllStderr();
    EXPECT_EQ(log.find("already running"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace nimbrel::testing
