/*
 * Drives a real FeedUpdateChecker against small HTTP servers on loopback and checks what it shows,
 * opens and logs. FeedServer supplies the feed text, while CheckerFixture builds the checker and
 * records its alerts and opened addresses. A check that goes over the network finishes later, so a
 * test starts it, waits on a recorder with waitFor and only then looks at the result; refusals for
 * want of a feed are examined at once. The remaining tests cover version comparison, the address
 * rule and the choice of checker by bundle.
 */
#include "app/updates.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <fstream>

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using testing::AlertRecorder;
using testing::LogCapture;
using testing::waitFor;

// An HTTP server on 127.0.0.1 that answers every request with one fixed body.
class FeedServer {
 public:
  // Port 0 lets the system pick a free port, so several servers can run side by side, and url()
  // reports the one chosen. The handlers copy body and status because these parameters are gone by
  // the time a client connects.
  explicit FeedServer(QByteArray body, QByteArray status = "200 OK") {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this, body, status] {
      // One newConnection signal may stand for several waiting clients, so the loop drains them
      // all.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, body, status] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + QByteArray::number(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
          // Closes only once the queued response has been written out; the disconnected signal
          // then deletes the socket.
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/feed.json";
  }

 private:
  QTcpServer server_;
};

// A checker over `feedURL`, recording its alerts and the addresses it opens.
struct CheckerFixture {
  AlertRecorder alerts;
  std::vector<std::string> opened;
  // Declared last so that it is destroyed first, while the recorder and the list its callbacks
  // write to still exist.
  std::unique_ptr<FeedUpdateChecker> checker;

  // The opening callback holds this fixture's address, so a fixture has to stay where it was
  // built. Scheduling is off, so that only the checks a test starts can add alerts or log records.
  CheckerFixture(std::optional<std::string> feedURL, std::string version = "1.4.2") {
    checker = std::make_unique<FeedUpdateChecker>(
        std::move(feedURL), std::move(version), alerts.presenter(),
        [this](const std::string& url) { opened.push_back(url); }, Logger("test", "app"), false);
  }
};

// Newer than the fixture's 1.4.2 only when parts compare as numbers: 10 is above 4, though as text
// "1.10.0" sorts before "1.4.2".
const char* kNewerFeed =
    R"({"version":"1.10.0","download":"https://nimbrel.example/nimbrel-1.10.0.tar.gz",)"
    R"("notes":"Faster evals."})";

// Results are matched exactly, so compareVersions has to return -1, 0 or 1 here, not just any
// number of the right sign. For example, 1.9 against 1.10 gives -1 because 9 is below 10.
TEST(UpdatesTest, ComparesDottedVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> expected;
  } cases[] = {
      {"1.4.2", "1.4.2", 0},  {"1.4", "1.4.0", 0},     {"1.9", "1.10", -1},
      {"2.0", "1.99.99", 1},  {"1.4.2", "1.4.10", -1}, {"?", "1.0", std::nullopt},
      {"1..2", "1", std::nullopt}, {"1.2-beta", "1.2", std::nullopt}, {"", "1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(UpdatesTest, OnlyHttpsOrLoopbackAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://updates.nimbrel.example/feed.json", true},
      {"http://127.0.0.1:8080/feed.json", true},
      {"http://localhost/feed.json", true},
      {"http://[::1]/feed.json", true},
      {"http://updates.nimbrel.example/feed.json", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:///nohost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FeedUpdateChecker::isAllowedAddress(QUrl(c.url)), c.allowed) << c.url;
  }
}

TEST(UpdatesTest, UserCheckShowsEachOutcome) {
  FeedServer newer(kNewerFeed);
  FeedServer same(R"({"version":"1.4.2","download":"https://nimbrel.example/d"})");
  FeedServer malformed("<html>not a feed</html>");
  FeedServer remoteDownload(R"({"version":"9.0","download":"file:///tmp/evil"})");
  FeedServer missing("{}", "404 Not Found");
  std::string unreachable;
  {
    // Takes a free port and releases it at the end of the block, so the later fetch finds no
    // listener there and fails.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    unreachable = "http://127.0.0.1:" + std::to_string(closed.serverPort()) + "/feed.json";
  }

  struct Case {
    const char* name;
    std::string url;
    std::string title;
    bool isWarning;
    std::vector<std::string> buttons;
    // Only a prefix is compared, because the text after "could not be fetched: " depends on the
    // error.
    std::string detailStart;
  };
  const Case cases[] = {
      {"newer", newer.url(), "Nimbrel 1.10.0 is available", false, {"Download", "Later"},
       "You have version 1.4.2.\n\nFaster evals."},
      {"same", same.url(), "Nimbrel is up to date", false, {"OK"},
       "Version 1.4.2 is the newest version available."},
      {"unreachable", unreachable, "Could not check for updates", true, {"OK"},
       "The update feed could not be fetched: "},
      {"not found", missing.url(), "Could not check for updates", true, {"OK"},
       "The update feed could not be fetched: "},
      {"malformed", malformed.url(), "Could not check for updates", true, {"OK"},
       "The update feed is not a JSON object."},
      {"unsafe download", remoteDownload.url(), "Could not check for updates", true, {"OK"},
       "The update feed names no valid https download address."},
      {"plain http feed", "http://updates.nimbrel.example/feed.json",
       "Could not check for updates", true, {"OK"},
       "The update feed address is not an https address"},
  };
  for (const Case& c : cases) {
    CheckerFixture f(c.url);
    f.alerts.answer = 1;  // "Later" where there is a choice
    EXPECT_TRUE(f.checker->canCheck());
    f.checker->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return !f.alerts.shown.empty(); })) << c.name;
    ASSERT_EQ(f.alerts.shown.size(), 1u) << c.name;
    const AlertRequest& alert = f.alerts.shown[0];
    EXPECT_EQ(alert.title, c.title) << c.name;
    EXPECT_EQ(alert.isWarning, c.isWarning) << c.name;
    EXPECT_EQ(alert.buttons, c.buttons) << c.name;
    EXPECT_TRUE(alert.detail.starts_with(c.detailStart)) << c.name << ": " << alert.detail;
    // No case may open an address: the newer one is answered with "Later", and the others offer no
    // download.
    EXPECT_TRUE(f.opened.empty()) << c.name;
  }
}

TEST(UpdatesTest, DownloadOpensTheFeedsAddress) {
  FeedServer newer(kNewerFeed);
  CheckerFixture f(newer.url());
  f.alerts.answer = 0;  // "Download"
  f.checker->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return !f.opened.empty(); }));
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://nimbrel.example/nimbrel-1.10.0.tar.gz"});
}

TEST(UpdatesTest, QuietChecksSpeakOnlyOfANewerVersion) {
  FeedServer newer(kNewerFeed);
  FeedServer same(R"({"version":"1.4.2","download":"https://nimbrel.example/d"})");
  LogCapture logs;
  for (const std::string& url : {same.url(), std::string("http://127.0.0.1:1/feed.json")}) {
    CheckerFixture f(url);
    // Neither outcome may alert, so a new log record is the sign that the check got somewhere.
    // Without waiting for it, the empty alert list would prove nothing.
    size_t before = logs.records().size();
    f.checker->checkQuietly();
    ASSERT_TRUE(waitFor([&] { return logs.records().size() > before; }));
    EXPECT_TRUE(f.alerts.shown.empty()) << url;
  }
  CheckerFixture f(newer.url());
  f.checker->checkQuietly();
  ASSERT_TRUE(waitFor([&] { return !f.alerts.shown.empty(); }));
  EXPECT_EQ(f.alerts.shown[0].title, "Nimbrel 1.10.0 is available");
}

TEST(UpdatesTest, WithoutAFeedTheCheckerCannotCheck) {
  CheckerFixture f(std::nullopt);
  EXPECT_FALSE(f.checker->canCheck());
  f.checker->checkForUpdates();
  // There is no wait here: with nothing to fetch, the alert has to be shown before
  // checkForUpdates() returns.
  ASSERT_EQ(f.alerts.shown.size(), 1u);
  EXPECT_EQ(f.alerts.shown[0].detail, "This build has no update feed configured.");
}

TEST(UpdatesTest, ConfigurationChoosesByTheBundle) {
  AlertRecorder alerts;
  Surfaces surfaces;
  surfaces.presentAlert = alerts.presenter();
  surfaces.openURL = [](const std::string&, OpenDone) {};

  {  // A bare executable: the development stand-in, announced once on the plain log.
    LogCapture logs;
    // The capture above must exist first, because the development line is logged while the checker
    // is being made, not when it is used.
    auto checker = Configuration::makeUpdateChecker(Bundle{}, surfaces, Logger("t", "app"), false);
    EXPECT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].subsystem, "");
    EXPECT_EQ(logs.records()[0].message, "[config] no app bundle; updates are the development stub");
    EXPECT_FALSE(checker->canCheck());
    checker->checkForUpdates();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0],
              (AlertRequest{"Updates are not configured in this build",
                            "This build has no update feed wired in. Download the current version "
                            "from " NIMBREL_TEST_DOWNLOAD_PAGE ".",
                            false,
                            {"OK"}}));
  }

  // Bundles whose information carries a feed, an empty one, or a number in its place.
  struct Case {
    const char* info;
    bool canCheck;
    // A number where a string belongs is not converted: shortVersion 7 is reported as "?", not
    // "7", and updateFeed 42 leaves the checker without a feed.
    std::string version;
  } cases[] = {
      {R"({"identifier":"dev.nimbrel.T","shortVersion":"2.1","updateFeed":"https://u.example/f"})",
       true, "2.1"},
      {R"({"identifier":"dev.nimbrel.T","shortVersion":"2.1","updateFeed":""})", false, "2.1"},
      {R"({"identifier":"dev.nimbrel.T","shortVersion":7,"updateFeed":42})", false, "?"},
  };
  for (const Case& c : cases) {
    nimbrel::testing::TempDir dir;
    // Bundle::locate() gets the path of an executable in bin and has to find
    // share/nimbrel/info.json beside that folder. The executable itself is never created.
    ASSERT_EQ(system(("mkdir -p '" + dir.path() + "/share/nimbrel' '" + dir.path() + "/bin'").c_str()), 0);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // locate() runs.
    std::ofstream(dir / "share/nimbrel/info.json") << c.info;
    Bundle bundle = Bundle::locate(dir / "bin/nimbrel");
    ASSERT_TRUE(bundle.isBundle()) << c.info;
    EXPECT_EQ(bundle.version(), c.version) << c.info;
    // A fresh capture for each bundle, started after locate(), so only records from the factory
    // onwards count.
    LogCapture logs;
    auto checker = Configuration::makeUpdateChecker(bundle, surfaces, Logger("t", "app"), false);
    EXPECT_EQ(checker->canCheck(), c.canCheck) << c.info;
    EXPECT_TRUE(logs.records().empty()) << "no development line inside a bundle";
  }
}

}  // namespace
}  // namespace nimbrel
