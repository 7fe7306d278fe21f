/*
 * Tests a client that sends one request over a Unix domain socket and reads back one line. The
 * first tests call its static helpers directly, covering error mapping, timeout splitting and the
 * owner check. The others run real round trips against a FakeApp listening in a temporary
 * directory, so each failure is provoked at the socket and compared by its exact code and message.
 * The RoundTripTest fixture keeps the app alive after the exchange, which lets a test check what
 * the app received.
 */
#include "mcpkit/daemon_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/fake_app.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using testing::FakeApp;
using testing::TempDir;
using Code = ProtocolErrorCode;

// Spelled out here instead of taken from appNotRunning(), so a change to the wording shown to
// users fails the tests.
constexpr std::string_view kNotRunning =
    "Nimbrel is not running. Start the Nimbrel app, then try again.";

// Puts the detail in parentheses after the closing full stop: "... then try again. (the socket
// path is not a socket)".
std::string notRunning(std::string_view detail) {
  return std::string(kNotRunning) + " (" + std::string(detail) + ")";
}

TEST(DaemonClientTest, NotRunningMessage) {
  EXPECT_EQ(kNotRunning.size(), 62u);
  EXPECT_EQ(appNotRunning(), (ProtocolError{Code::appNotRunning, std::string(kNotRunning)}));
  EXPECT_EQ(appNotRunning("the socket path is not a socket").message,
            notRunning("the socket path is not a socket"));
}

// ENOENT, ECONNREFUSED and ECONNRESET all read as the plain "not running" message, and ENOTSOCK
// adds its detail. An error without a wording of its own, such as EACCES, keeps the name of the
// call and the system's text.
TEST(DaemonClientTest, MapsErrorNumbers) {
  const std::pair<int, ProtocolError> connects[] = {
      {ENOENT, appNotRunning()},
      {ECONNREFUSED, appNotRunning()},
      {ECONNRESET, appNotRunning()},
      {ENOTSOCK, appNotRunning("the socket path is not a socket")},
      {ETIMEDOUT, {Code::internalFailure, "timed out connecting to the app"}},
      {EACCES, {Code::internalFailure, std::string("connect(): ") + std::strerror(EACCES)}},
  };
  for (const auto& [err, expected] : connects) {
    EXPECT_EQ(DaemonClient::connectFailure(err), expected) << err;
  }
  // ECONNRESET stands in both tables with different results, which is why connecting and
  // transferring have separate mappings. EAGAIN and EWOULDBLOCK are the same number on Linux, so
  // those two rows differ there only in the call name.
  const std::tuple<int, std::string_view, ProtocolError> transports[] = {
      // Once connected, the app was running: a closed end never reads as "not running".
      {EPIPE, "send", {Code::internalFailure, "the app closed the connection"}},
      {ECONNRESET, "recv", {Code::internalFailure, "the app closed the connection"}},
      {EAGAIN, "recv", {Code::internalFailure, "the app did not respond in time"}},
      {EWOULDBLOCK, "send", {Code::internalFailure, "the app did not respond in time"}},
      {ETIMEDOUT, "recv", {Code::internalFailure, "the app did not respond in time"}},
      {EBADF, "recv", {Code::internalFailure, std::string("recv(): ") + std::strerror(EBADF)}},
  };
  for (const auto& [err, call, expected] : transports) {
    EXPECT_EQ(DaemonClient::transportFailure(err, call), expected) << err << " " << call;
  }
}

TEST(DaemonClientTest, SplitsTimeoutsIntoSecondsAndMicroseconds) {
  // 2.5 splits into 2 seconds and 0.5 * 1,000,000 = 500000 microseconds.
  const timeval t = DaemonClient::timeoutValue(2.5);
  EXPECT_EQ(t.tv_sec, 2);
  EXPECT_EQ(t.tv_usec, 500000);
  EXPECT_EQ(DaemonClient::timeoutValue(35).tv_usec, 0);
  // The upper bound lies between 9.2e18 and 9.3e18, around the largest signed 64-bit count of
  // seconds (about 9.22e18). The lower bound is one microsecond, which is itself accepted.
  for (double ok : {0.000001, 0.5, 30.0, 9.2e18}) EXPECT_TRUE(DaemonClient::isUsableTimeout(ok)) << ok;
  // Below a microsecond the time value would be zero, which means no limit at all.
  for (double bad : {0.0, 1e-7, 0.00000099, -1.0, 9.3e18, 1e300, double(NAN), double(INFINITY)}) {
    EXPECT_FALSE(DaemonClient::isUsableTimeout(bad)) << bad;
  }
  // Refused before anything is opened, without ending the process.
  TempDir dir;
  // The app really listens here, so a connection count of 0 can only mean that the client gave up
  // before connecting.
  FakeApp app(dir / "s.sock", [](const std::string&) { return FakeApp::line("{}"); });
  Result<std::string> r = DaemonClient(app.path(), 1e300).roundTrip("{}", 1e300);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Code::internalFailure);
  EXPECT_EQ(app.connections(), 0);
}

// Makes a socket file at `path` that nothing listens on, as an app that quit leaves behind.
void makeStaleSocket(const std::string& path) {
  // Zeroing the whole address matters: memcpy copies the path without a terminator, and the zero
  // bytes after it end the string. The path has to be shorter than sun_path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor does not remove the file, so the path still exists and a connect to it
  // is refused.
  close(fd);
}

TEST(DaemonClientTest, FailsWithoutAListeningApp) {
  TempDir dir;
  const DaemonClient missing(dir / "none.sock", 1);
  // No file exists at this path, so connecting fails with ENOENT.
  EXPECT_EQ(missing.roundTrip("{}", 1).error(), appNotRunning());

  makeStaleSocket(dir / "stale.sock");
  EXPECT_EQ(DaemonClient(dir / "stale.sock", 1).roundTrip("{}", 1).error(), appNotRunning());

  // Linux refuses a regular file with ECONNREFUSED (macOS with ENOTSOCK, mapped above).
  std::ofstream(dir / "file") << "x";
  // Only the code is compared, because the message carries an extra detail where the system
  // reports ENOTSOCK.
  EXPECT_EQ(DaemonClient(dir / "file", 1).roundTrip("{}", 1).error().code, Code::appNotRunning);

  // The file name alone has 120 bytes, so the path is over 103 wherever the temporary directory
  // lies. The expected message is built from the real length, as the directory's name varies.
  const std::string longPath = dir.path() + "/" + std::string(120, 'l');
  std::ofstream(longPath) << "x";
  EXPECT_EQ(DaemonClient(longPath, 1).roundTrip("{}", 1).error(),
            (ProtocolError{Code::internalFailure,
                           "socket path is " + std::to_string(longPath.size()) +
                               " bytes, over the 103 byte limit"}));
}

class RoundTripTest : public ::testing::Test {
 protected:
  // Serves every connection with `reply` and runs one round trip of `request`.
  Result<std::string> exchange(FakeApp::Reply reply, double timeout = 5,
                               std::string request = R"({"op":"list_pages"})") {
    // The app has to listen before the client connects. It is kept in app_ so that requests() can
    // be read after the round trip. A second call in the same test replaces it, and the counts
    // start again with the new app.
    app_ = std::make_unique<FakeApp>(dir_ / "app.sock",
                                     [reply](const std::string&) { return reply; });
    return DaemonClient(app_->path(), timeout).roundTrip(request, timeout);
  }

  // Declared before app_, so it is destroyed after it: the directory outlives the app whose socket
  // it holds.
  TempDir dir_;
  std::unique_ptr<FakeApp> app_;
};

TEST_F(RoundTripTest, ReadsOneLine) {
  Result<std::string> r = exchange(FakeApp::line(R"({"ok":true,"pages":[]})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), R"({"ok":true,"pages":[]})");
  EXPECT_EQ(app_->requests(), std::vector<std::string>{R"({"op":"list_pages"})"});

  EXPECT_EQ(exchange({"abc\ndef"}).value(), "abc");        // bytes after the line feed dropped
  EXPECT_EQ(exchange({"no line feed"}).value(), "no line feed");  // taken at the close
}

TEST_F(RoundTripTest, ReadsALineOfMegabytesArrivingInPieces) {
  // 3,145,745 bytes is not a multiple of 1024, so the line does not end on a round buffer
  // boundary.
  std::string big(3 * 1024 * 1024 + 17, 'v');
  Result<std::string> r = exchange({big + "\n", 1000});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), big);
}

TEST_F(RoundTripTest, StopsReadingALineOverTheLimit) {
  // The limit counts the text without its line feed: exactly kMaxResponseBytes is accepted, and
  // one more 'v' is refused.
  const std::string limit(DaemonClient::kMaxResponseBytes, 'v');
  Result<std::string> r = exchange({limit + "\n", 1 << 20});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().size(), DaemonClient::kMaxResponseBytes);
  EXPECT_EQ(exchange({limit + "v\n", 1 << 20}).error(),
            (ProtocolError{Code::internalFailure,
                           "the app's response is longer than 64 MiB, the most the helper reads; "
                           "ask for less (one page, or a smaller value)"}));
}

TEST_F(RoundTripTest, ReportsAnAppThatClosesOrStaysSilent) {
  // A close after some bytes yields those bytes as the line, but a close after none is an error
  // with its own message.
  EXPECT_EQ(exchange({""}).error(),
            (ProtocolError{Code::internalFailure, "the app closed the connection without responding"}));
  // This app holds the connection open without answering, so the 0.2 second timeout ends the wait.
  EXPECT_EQ(exchange({"", 0, true}, 0.2).error(),
            (ProtocolError{Code::internalFailure, "the app did not respond in time"}));
}

TEST_F(RoundTripTest, SurvivesAnAppThatClosesWhileTheRequestIsSent) {
  app_ = std::make_unique<FakeApp>(dir_ / "app.sock",
                                   [](const std::string&) { return FakeApp::line("{}"); });
  // Has to be set before the round trip starts, since it changes how the app treats the coming
  // connection.
  app_->closeBeforeReading(true);
  // More than a socket buffer holds, so the send meets the closed end (EPIPE, no SIGPIPE).
  const std::string request(8 * 1024 * 1024, 'x');
  Result<std::string> r = DaemonClient(app_->path(), 5).roundTrip(request, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (ProtocolError{Code::internalFailure, "the app closed the connection"}));
}

TEST_F(RoundTripTest, CancellingEndsTheWaitAtOnce) {
  app_ = std::make_unique<FakeApp>(dir_ / "app.sock",
                                   [](const std::string&) { return FakeApp::Reply{"", 0, true}; });
  CallCanceller canceller;
  const DaemonClient client = DaemonClient(app_->path(), 30).cancellableBy(&canceller);
  std::thread cancelling([&] {
    // Waits until the app has received the request, so the cancel arrives while the client is
    // waiting for the answer and not before it connects.
    testing::waitUntil([&] { return app_->requests().size() == 1; });
    canceller.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> r = client.roundTrip(R"({"op":"list_pages"})", 30);
  // The thread uses app_ and canceller by reference and must be joined before either goes away.
  // Nothing between its start and this line may leave the test early, because destroying a
  // joinable thread ends the process.
  cancelling.join();
  EXPECT_FALSE(r.ok());
  // Far below the 30 second timeout, so passing shows that the cancel ended the wait and not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A cancelled call opens nothing more.
  EXPECT_EQ(client.roundTrip(R"({"op":"list_pages"})", 30).error().message, "the call was cancelled");
  EXPECT_EQ(app_->connections(), 1);
}

TEST(DaemonClientTest, RefusesASocketOfAnotherUser) {
  // The socket's owner comes first and the user's own uid second. The refusal names the first,
  // here 65534.
  EXPECT_TRUE(DaemonClient::ownerCheck(501, 501).ok());
  EXPECT_EQ(DaemonClient::ownerCheck(65534, 501),
            Status(ProtocolError{Code::internalFailure,
                           "the socket is served by another user (uid 65534), not by your own "
                           "Nimbrel app; nothing was sent to it"}));
}

TEST_F(RoundTripTest, SendDecodesTheResponse) {
  app_ = std::make_unique<FakeApp>(dir_ / "app.sock", [](const std::string&) {
    return FakeApp::line(R"({"ok":false,"code":"no_page","error":"none here"})");
  });
  const DaemonClient client(app_->path(), 5);
  Result<ProtocolResponse> r = client.send(ProtocolRequest::eval("1+1"));
  // The round trip worked, so the Result is ok although the app answered "ok":false. The app's
  // refusal travels inside the ProtocolResponse.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), ProtocolResponse::failure({Code::noPage, "none here"}));
  EXPECT_EQ(app_->requests(), std::vector<std::string>{R"({"op":"eval","code":"1+1"})"});
}

}  // namespace
}  // namespace nimbrel
