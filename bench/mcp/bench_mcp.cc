// Figures for the helper nimbrel-mcp: time from spawning it to its initialize response, its resident
// memory while serving, tools/call list_pages round trips through the helper and the real
// nimbrel, and the helper's CPU time to pass a 5 MB eval value from the socket to its output.
// Prints its figures; asserts nothing about time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_app.h"
#include "support/test_support.h"

namespace {

using namespace nimbrel::testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
constexpr std::string_view kListPages =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_pages","arguments":{}}})"
    "\n";
constexpr std::string_view kEval =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"eval","arguments":{"code":"return data"}}})"
    "\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// A /proc/<pid>/status figure in kB, such as VmRSS or VmHWM.
long statusKb(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// User plus system CPU time of `pid` so far, in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));  // after "pid (comm) "
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3 to 13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::unique_ptr<ChildProcess> startHelper(const TempDir& home, std::vector<std::string> args = {}) {
  args.insert(args.begin(), helperPath());
  return std::make_unique<ChildProcess>(args, std::map<std::string, std::optional<std::string>>{
                                                  {"HOME", home.path()}});
}

// Sends one line and waits for the response; false when none came.
bool exchange(ChildProcess& helper, std::string_view line) {
  helper.writeStdin(std::string(line));
  return helper.readLine(60s).has_value();
}

void spawnToInitialize() {
  TempDir home;
  constexpr int kStarts = 50;
  std::vector<double> times;
  for (int i = 0; i < kStarts; ++i) {
    const auto start = Clock::now();
    auto helper = startHelper(home);
    if (!exchange(*helper, kInitialize)) {
      std::printf("spawn to initialize: the helper did not answer\n");
      return;
    }
    times.push_back(ms(Clock::now() - start));
    helper->closeStdin();
    helper->wait();
  }
  std::printf("spawn to initialize response (%d starts): p50 %.2f ms, p90 %.2f ms, max %.2f ms\n",
              kStarts, percentile(times, 0.5), percentile(times, 0.9), percentile(times, 1.0));
}

void throughTheRealApp() {
  TempDir home;
  auto app = startApp(home);
  auto helper = startHelper(home);
  if (!exchange(*helper, kInitialize) || !exchange(*helper, kListPages) ||
      unixExchange(socketPathIn(home), "{\"op\":\"list_pages\"}\n") == std::nullopt) {
    std::printf("list_pages through nimbrel: the application did not answer on its socket\n");
    return;
  }
  for (int i = 0; i < 200; ++i) exchange(*helper, kListPages);  // warm up
  constexpr int kCalls = 5000;
  std::vector<double> times;
  times.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    exchange(*helper, kListPages);
    times.push_back(ms(Clock::now() - start));
  }
  std::printf("tools/call list_pages through helper and nimbrel (%d calls): p50 %.3f ms, "
              "p99 %.3f ms\n",
              kCalls, percentile(times, 0.5), percentile(times, 0.99));
  std::printf("helper resident memory while serving: VmRSS %ld kB (peak VmHWM %ld kB)\n",
              statusKb(helper->pid(), "VmRSS"), statusKb(helper->pid(), "VmHWM"));
}

// A JSON array of small objects, about `bytes` long: the kind of value a page returns.
std::string bigValue(size_t bytes) {
  std::string value = "[";
  for (int i = 0; value.size() < bytes; ++i) {
    if (i > 0) value += ',';
    value += R"({"i":)" + std::to_string(i) + R"(,"name":"item \")" + std::to_string(i) +
             R"(\" <a href=\"/x/y\">","ok":true})";
  }
  value += ']';
  return value;
}

void passAFiveMegabyteValue() {
  TempDir home;
  const std::string value = bigValue(5 * 1024 * 1024);
  std::string reply = R"({"ok":true,"value":")";
  for (char c : value) {
    if (c == '"' || c == '\\') reply += '\\';
    reply += c;
  }
  reply += "\"}\n";
  FakeApp app(home / "app.sock", [&reply](const std::string&) { return FakeApp::Reply{reply}; });
  auto helper = startHelper(home, {"--socket-path", app.path()});
  if (!exchange(*helper, kInitialize) || !exchange(*helper, kEval)) {
    std::printf("eval of a 5 MB value: the helper did not answer\n");
    return;
  }
  constexpr int kCalls = 40;
  const double cpuBefore = cpuMs(helper->pid());
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) exchange(*helper, kEval);
  const double wall = ms(Clock::now() - start) / kCalls;
  const double cpu = (cpuMs(helper->pid()) - cpuBefore) / kCalls;
  const double megabytes = static_cast<double>(value.size()) / (1024 * 1024);
  std::printf("eval passing a %.1f MB value (%d calls): helper CPU %.1f ms per call, %.2f ms per "
              "MB (user + system), wall %.1f ms per call, peak VmHWM %ld kB\n",
              megabytes, kCalls, cpu, cpu / megabytes, wall, statusKb(helper->pid(), "VmHWM"));
}

}  // namespace

// With no argument every figure; with "spawn", "app" or "eval" only that one.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "spawn") spawnToInitialize();
  if (only.empty() || only == "app") throughTheRealApp();
  if (only.empty() || only == "eval") passAFiveMegabyteValue();
  return 0;
}
