// Runs the built nimbrel-mcp as a child process over pipes: its command line, and its tool calls
// against a fake application socket and against the real nimbrel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <boost/json.hpp>

#include "support/fake_app.h"
#include "support/test_support.h"

namespace nimbrel::testing {
namespace {

// Checks a child helper from the outside, by exit status, exact output and JSON-RPC replies.
// Command-line cases go through runHelper, which closes input at once and collects everything the
// process printed. Tool cases keep a Helper alive, send one line and read one line at a time, and
// end with finish(), whose status 0 shows the process outlived whatever the case did to it. Each
// test has its own temporary HOME, so default socket paths stay apart, and whatever is to answer
// at the socket is set up before the helper starts.
constexpr std::string_view kNotRunning =
    "Nimbrel is not running. Start the Nimbrel app, then try again.";
// Compared whole with the real application's list_pages result. It arrives with isError false: an
// empty list is an answer, not a failure.
constexpr std::string_view kNoPages =
    "no pages connected. The user joins a page by pasting the snippet (Nimbrel menu, Copy "
    "Snippet) into its developer console, by clicking the Nimbrel bookmark on it, or by "
    "clicking the Nimbrel extension's toolbar button in its tab.";

// What `nimbrel --version` prints, without its line feed: the helper must say the same.
const std::string& appVersion() {
  // The function-local static runs the application on the first call only; later calls reuse the
  // string. A bad exit status is therefore reported in whichever test asks first.
  static const std::string version = [] {
    ChildProcess app({appPath(), "--version"});
    std::string out = app.readAllStdout();
    EXPECT_EQ(app.wait(), 0);
    // Takes off one line feed at most, and checks for empty output first because back() on an
    // empty string is undefined.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }();
  return version;
}

// The tables below fill this by position, as in {2, "", message}, so the order of the fields
// matters.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the helper with `args` and no input to its end.
Outcome runHelper(const std::vector<std::string>& args, const TempDir& home) {
  std::vector<std::string> argv{helperPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, {{"HOME", home.path()}});
  // Without options such as --help the helper serves until its input ends, so input must be closed
  // before the reads below or they would wait on a process that never exits.
  child.closeStdin();
  Outcome o;
  o.out = child.readAllStdout();
  o.err = child.readAllStderr();
  // -1 stands for no exit status and matches none of the expected ones, which are 0 and 2.
  o.status = child.wait().value_or(-1);
  return o;
}

TEST(HelperCommandLineTest, OptionsHelpAndUsageErrors) {
  TempDir home;
  // One version for both programs: the helper's is the app's, not one of its own.
  const std::string& version = appVersion();
  ASSERT_FALSE(version.empty());
  ASSERT_NE(version, "?") << "the app runs from its staged bundle, which names the version";
  // The help is what --help prints; every other way to ask for it gives the same text, and
  // every usage error gives it after the message.
  const Outcome asked = runHelper({"--help"}, home);
  // Fatal, because this text becomes part of nearly every expected outcome below.
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.err, "");
  const std::string& help = asked.out;
  // It opens with the app's version, lists every option the helper takes, names the socket it
  // dials by default, and fits a terminal of 80 columns.
  EXPECT_TRUE(help.starts_with("nimbrel-mcp " + version + "\n\n")) << help;
  for (const char* option :
       {"--socket-path <path>", "--timeout <seconds>", "--version", "--help"}) {
    // The line feed and two spaces before the option, and the space after it, make it match only
    // as the start of an entry, not as a mention inside a sentence.
    EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  }
  // Puts "~" in place of the home directory: with home /tmp/h and socket /tmp/h/x/s.sock this
  // gives ~/x/s.sock. It relies on the socket path beginning with the home path.
  const std::string defaultSocket = "~" + socketPathIn(home).substr(home.path().size());
  EXPECT_NE(help.find(defaultSocket), std::string::npos) << help;
  std::istringstream lines(help);
  // size() counts bytes, so a character outside ASCII would count as more than one column.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_TRUE(help.ends_with("\n") && !help.ends_with("\n\n")) << "one line feed at the end";
  // The help already ends in its own line feed, so none is added after it.
  const auto usageError = [&](const std::string& message) {
    return "nimbrel-mcp: " + message + "\n\n" + help;
  };
  const std::string timeoutError = usageError("--timeout needs a positive number of seconds");
  struct Case {
    std::vector<std::string> args;
    Outcome expected;
  };
  // The rows pin down reading from left to right: --help before --bogus succeeds, while --bogus
  // before --help is an error. They also show that options take their value as a separate
  // argument, and that a usage error writes nothing to stdout and exits with 2.
  const Case cases[] = {
      {{"--version"}, {0, version + "\n", ""}},
      {{"-h"}, {0, help, ""}},
      {{"--help", "--bogus"}, {0, help, ""}},
      {{"--timeout", "2.5", "--socket-path", "/x", "--version"}, {0, version + "\n", ""}},
      {{"--bogus", "--help"}, {2, "", usageError("unknown argument '--bogus'")}},
      {{"--verbose"}, {2, "", usageError("unknown argument '--verbose'")}},
      {{"--timeout=5"}, {2, "", usageError("unknown argument '--timeout=5'")}},
      {{"--socket-path"}, {2, "", usageError("--socket-path needs a path")}},
      {{"--timeout"}, {2, "", timeoutError}},
      {{"--timeout", "0"}, {2, "", timeoutError}},
      {{"--timeout", "-5"}, {2, "", timeoutError}},
      {{"--timeout", "soon"}, {2, "", timeoutError}},
      {{"--timeout", "5s"}, {2, "", timeoutError}},
      {{"--timeout", "inf"}, {2, "", timeoutError}},
      {{"--timeout", "nan"}, {2, "", timeoutError}},
      {{"--timeout", "1e300"}, {2, "", timeoutError}},  // whole seconds past the 64-bit range
      {{"--timeout", "1e-7"}, {2, "", timeoutError}},   // a zero time value would wait for ever
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Outcome o = runHelper(c.args, home);
    EXPECT_EQ(o.status, c.expected.status) << shown;
    EXPECT_EQ(o.out, c.expected.out) << shown;
    EXPECT_EQ(o.err, c.expected.err) << shown;
  }
}

TEST(HelperCommandLineTest, ServesUntilInputEnds) {
  TempDir home;
  // The second run covers three more rules: a timeout in exponent form is accepted, an empty
  // socket path is no usage error, and the last --socket-path wins.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--timeout", "1e2", "--socket-path", "", "--socket-path",
                                     home / "b.sock"}}) {
    const std::string socket = args.empty() ? socketPathIn(home) : home / "b.sock";
    const Outcome o = runHelper(args, home);
    // Nothing listens at either path, so starting and exiting cleanly must not depend on a running
    // application.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "[nimbrel-mcp] started, socket " + socket +
                         "\n[nimbrel-mcp] stdin closed, exiting\n");
  }
}

// A running helper and verbs to call its tools.
class Helper {
 public:
  Helper(const TempDir& home, std::vector<std::string> args = {}) {
    args.insert(args.begin(), helperPath());
    child_ = std::make_unique<ChildProcess>(args, std::map<std::string, std::optional<std::string>>{
                                                      {"HOME", home.path()}});
  }

  // Sends one request line and reads the one response line.
  boost::json::value request(const std::string& line) {
    // The line feed ends the request, so the line itself must not contain one.
    child_->writeStdin(line + "\n");
    // No line becomes a JSON null, which call() reports as a failure; a line that is not JSON
    // makes parse throw.
    std::optional<std::string> response = child_->readLine(60s);
    if (!response) return nullptr;
    return boost::json::parse(*response);
  }

  struct ToolResult {
    bool isError;
    std::string text;
  };
  // Both parameters are pasted into the request unescaped, so arguments must already be JSON text.
  // The fixed id is enough because one request is outstanding at a time.
  ToolResult call(std::string_view tool, const std::string& arguments = "{}") {
    boost::json::value response = request(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(tool) +
        R"(","arguments":)" + arguments + "}}");
    // A JSON-RPC error carries "error" in place of "result", so it ends here as a test failure.
    // Failures of a tool are different: they come as a result with isError true.
    const auto* result = response.is_object() ? response.as_object().if_contains("result") : nullptr;
    if (result == nullptr) {
      ADD_FAILURE() << "no result in " << boost::json::serialize(response);
      return {true, ""};
    }
    return {result->at("isError").as_bool(),
            std::string(result->at("content").at(0).at("text").as_string())};
  }

  // The helper's resident memory in KiB (VmRSS), or -1.
  long residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      // Skips the six characters of "VmRSS:"; stol then passes over the blanks and stops at the
      // unit, so "VmRSS:   5120 kB" gives 5120.
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // Must be the last call on a helper, since closing its input is what makes it exit.
  int finish() {
    child_->closeStdin();
    return child_->wait(20s).value_or(-1);
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// bind creates the socket file and close does not remove it. With no listener behind the file,
// connecting to it is refused.
void makeStaleSocket(const std::string& path) {
  sockaddr_un address{};
  // Zeroing the structure supplies the terminator that memcpy leaves out; the path has to be
  // shorter than sun_path.
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// A 200 MB line is refused under its id, the helper keeps serving, and it holds no more memory
// than a few lines' worth afterwards (it held the whole line before).
TEST(HelperLimitsTest, RefusesAHugeLineAndGivesItsMemoryBack) {
  TempDir home;
  Helper helper(home);
  std::string huge = R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"eval",)"
                     R"("arguments":{"code":")";
  huge.append(200u << 20, 'c');
  // Closes the string and the three open objects, so the line is well-formed and only its length
  // can be the reason for refusal.
  huge += "\"}}}";
  const boost::json::value refused = helper.request(huge);
  huge = std::string();
  EXPECT_EQ(boost::json::serialize(refused),
            R"({"jsonrpc":"2.0","id":"big","error":{"code":-32600,"message":"Invalid Request: the )"
            R"(line is longer than 16 MiB, the most a request may hold"}})");
  // An answer to this ping shows that the rest of the long line was consumed and not taken for
  // further requests.
  EXPECT_EQ(boost::json::serialize(helper.request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})")),
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
  const long rss = helper.residentKiB();
  // Needed beside the upper limit, which the -1 of an unreadable status would pass.
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 128 * 1024) << "KiB resident after the refused line";
  EXPECT_EQ(helper.finish(), 0);
}

TEST(HelperWithFakeAppTest, TurnsEveryTransportFailureIntoAToolResult) {
  // The quotes are part of the value: the fake application sends JSON text inside a JSON string,
  // and the tool result must give that text back in full.
  const std::string bigValue = "\"" + std::string(4 * 1024 * 1024, 'v') + "\"";
  // Under the request limit, but more than a socket buffer holds: the send meets the closed end.
  const std::string mediumCode = R"({"code":")" + std::string(1000 * 1000, 'c') + "\"}";
  const std::string notRunning(kNotRunning);
  struct Case {
    std::string name;
    // Prepares the socket path: returns the fake app to serve it, or nothing.
    std::function<std::unique_ptr<FakeApp>(const std::string& path)> setup;
    std::vector<std::string> args;
    std::string tool, arguments;
    Helper::ToolResult expected;
    // For a message that goes on after the expected text, so only its beginning is compared.
    bool prefixOnly = false;
  };
  // Captures the reply by value at both levels, because the inner handler runs long after this
  // call has returned.
  const auto serving = [](FakeApp::Reply reply) {
    return [reply](const std::string& path) {
      return std::make_unique<FakeApp>(path, [reply](const std::string&) { return reply; });
    };
  };
  const Case cases[] = {
      {"nothing at the path", [](const std::string&) { return nullptr; }, {}, "list_pages", "{}",
       {true, notRunning}},
      {"stale socket file",
       [](const std::string& path) {
         makeStaleSocket(path);
         return nullptr;
       },
       {}, "list_pages", "{}", {true, notRunning}},
      {"regular file",  // Linux: ECONNREFUSED, the plain message
       [](const std::string& path) {
         // The temporary stream is destroyed at the end of the statement, so the file is written
         // and closed before the helper dials.
         std::ofstream(path) << "x";
         return nullptr;
       },
       {}, "eval", R"({"code":"1"})", {true, notRunning}},
      {"accepts then closes", serving({""}), {}, "list_pages", "{}",
       {true, "the app closed the connection without responding"}},
      {"abc then def", serving({"abc\ndef"}), {}, "list_pages", "{}",
       {true, "The app's response is not valid: "}, true},
      {"no line feed", serving({R"({"ok":true,"value":" 42 "})"}), {}, "eval", R"({"code":"1"})",
       {false, "42"}},
      {"silent past --timeout", serving({"", 0, true}), {"--timeout", "0.5"}, "list_pages", "{}",
       {true, "the app did not respond in time"}},
      {"megabytes in pieces",
       serving({R"({"ok":true,"value":)" + boost::json::serialize(boost::json::value(bigValue)) +
                    "}\n",
                4096}),
       {}, "eval", R"({"code":"1"})", {false, bigValue}},
      {"closes while the request is sent",
       [](const std::string& path) {
         auto app = std::make_unique<FakeApp>(path, [](const std::string&) { return FakeApp::line("{}"); });
         // Set before the application is handed back, and so before the helper exists to connect.
         app->closeBeforeReading(true);
         return app;
       },
       {}, "eval", mediumCode, {true, "the app closed the connection"}},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps one row's socket file from being found by the next.
    TempDir home;
    const std::string path = home / "app.sock";
    std::unique_ptr<FakeApp> app = c.setup(path);
    std::vector<std::string> args{"--socket-path", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Helper helper(home, args);
    const Helper::ToolResult r = helper.call(c.tool, c.arguments);
    EXPECT_EQ(r.isError, c.expected.isError) << c.name;
    if (c.prefixOnly) {
      EXPECT_EQ(r.text.substr(0, c.expected.text.size()), c.expected.text) << c.name;
    } else {
      EXPECT_EQ(r.text, c.expected.text) << c.name;
    }
    EXPECT_EQ(helper.finish(), 0) << c.name;  // still alive and serving after the failure
  }
}

TEST(HelperWithFakeAppTest, DialsTheLastSocketPathAndPassesRequestsOn) {
  TempDir home;
  FakeApp first(home / "a.sock", [](const std::string&) { return FakeApp::line("{}"); });
  FakeApp second(home / "b.sock", [](const std::string&) {
    return FakeApp::line(R"({"ok":true,"pages":[{"id":"p","url":"https://a.example/x/y",)"
                         R"("title":"t","userAgent":"u","connected":"2026-01-01T00:00:00Z",)"
                         R"("hidden":true}]})");
  });
  Helper helper(home, {"--socket-path", first.path(), "--socket-path", second.path()});
  const Helper::ToolResult pages = helper.call("list_pages");
  EXPECT_FALSE(pages.isError);
  // The keys come out in alphabetical order and indented, although the application sent "id" first
  // on a single line: the helper prints the list anew.
  EXPECT_EQ(pages.text,
            "[\n  {\n    \"connected\" : \"2026-01-01T00:00:00Z\",\n    \"hidden\" : true,\n"
            "    \"id\" : \"p\",\n    \"title\" : \"t\",\n    \"url\" : \"https://a.example/x/y\",\n"
            "    \"userAgent\" : \"u\"\n  }\n]");
  // The result is ignored, since the fake application answers with a page list here too; only the
  // request it received matters.
  helper.call("eval", R"({"code":"return 1","page":"p","timeout_ms":1500})");
  EXPECT_EQ(second.requests(),
            (std::vector<std::string>{R"({"op":"list_pages"})",
                                      R"({"op":"eval","code":"return 1","page":"p","timeout_ms":1500})"}));
  // Counts connections, not requests, so even dialling the first path and sending nothing would
  // fail.
  EXPECT_EQ(first.connections(), 0);
  EXPECT_EQ(helper.finish(), 0);
}

TEST(HelperWithAppTest, ReachesTheRealApplication) {
  TempDir home;
  std::unique_ptr<ChildProcess> app = startApp(home);
  Helper helper(home);  // the default socket path below HOME
  boost::json::value init = helper.request(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})");
  // Fatal, because at() on the null that stands for no response would throw.
  ASSERT_TRUE(init.is_object());
  EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "nimbrel");
  EXPECT_EQ(init.at("result").at("serverInfo").at("version"), appVersion().c_str())
      << "the helper's MCP version is the app's";

  const Helper::ToolResult pages = helper.call("list_pages");
  EXPECT_FALSE(pages.isError);
  EXPECT_EQ(pages.text, kNoPages);
  // Names no page while none is connected, and the application's refusal must come back as a tool
  // result with isError true.
  const Helper::ToolResult eval = helper.call("eval", R"({"code":"return 1"})");
  EXPECT_TRUE(eval.isError);
  EXPECT_EQ(eval.text, "no such page connected (see list_pages)");
  EXPECT_EQ(helper.finish(), 0);
}

}  // namespace
}  // namespace nimbrel::testing
