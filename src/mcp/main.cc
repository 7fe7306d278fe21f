// nimbrel-mcp: the MCP server an AI assistant's client starts with no arguments. It serves MCP
// on standard input and output until its input ends, forwarding each tool call to the Nimbrel
// application over its Unix socket.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "mcpkit/daemon_client.h"
#include "mcpkit/mcp_server.h"
#include "protocol/protocol_error.h"
#include "protocol/socket_protocol.h"

namespace {

constexpr std::string_view kHelp =
    "\n"
    "\n"
    "An MCP server that lets an AI assistant run JavaScript in the browser pages\n"
    "connected to Nimbrel. It is a thin helper: the Nimbrel app owns the page\n"
    "connections, and this process forwards to it over a local unix socket.\n"
    "\n"
    "Usage:\n"
    "  nimbrel-mcp [options]\n"
    "\n"
    "Options:\n"
    "  --socket-path <path>  Socket to dial. Defaults to the app's socket at\n"
    "                        ~/Library/Application Support/Nimbrel/daemon.sock\n"
    "  --timeout <seconds>   Seconds to wait for the app to answer list_pages.\n"
    "                        Default 30. An eval waits its own timeout_ms plus 5s.\n"
    "  --version             Print the version and exit.\n"
    "  --help                Print this message and exit.\n"
    "\n"
    "With no options it reads JSON-RPC from stdin and writes responses to stdout,\n"
    "which is how an MCP client runs it.";

std::string usage() {
  return "nimbrel-mcp " + std::string(nimbrel::MCPServer::serverVersion) + std::string(kHelp);
}

void writeOut(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Reports a usage error: the message, a blank line and the help on standard error; status 2.
[[noreturn]] void fail(const std::string& message) {
  writeOut(stderr, "nimbrel-mcp: " + message + "\n\n" + usage() + "\n");
  std::exit(2);
}

// The seconds of --timeout: a plain decimal such as 30, 2.5 or 1e2 that is finite, above zero
// and usable as a socket wait.
nimbrel::Result<double> readSeconds(const std::deque<std::string>& arguments) {
  const nimbrel::ProtocolError unusable{nimbrel::ProtocolErrorCode::malformedRequest,
                                        "--timeout needs a positive number of seconds"};
  if (arguments.empty()) return unusable;
  const std::string& text = arguments.front();
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return unusable;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return unusable;
  if (!nimbrel::DaemonClient::isUsableTimeout(value)) return unusable;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = nimbrel::SocketProtocol::defaultSocketPath();
  double timeout = 30;
  std::deque<std::string> arguments(argv + 1, argv + argc);

  while (!arguments.empty()) {
    const std::string argument = std::move(arguments.front());
    arguments.pop_front();
    if (argument == "--help" || argument == "-h") {
      writeOut(stdout, usage() + "\n");
      return 0;
    }
    if (argument == "--version") {
      writeOut(stdout, std::string(nimbrel::MCPServer::serverVersion) + "\n");
      return 0;
    }
    if (argument == "--socket-path") {
      if (arguments.empty()) fail("--socket-path needs a path");
      socketPath = std::move(arguments.front());
      arguments.pop_front();
    } else if (argument == "--timeout") {
      const nimbrel::Result<double> seconds = readSeconds(arguments);
      if (!seconds.ok()) fail(seconds.error().message);
      timeout = seconds.value();
      arguments.pop_front();
    } else {
      fail("unknown argument '" + argument + "'");
    }
  }

  // A client that hangs up must not kill the helper mid-write; the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  nimbrel::MCPServer server(nimbrel::DaemonClient(socketPath, timeout));
  server.run();
  return 0;
}
