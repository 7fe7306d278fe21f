#include "mcpkit/mcp_server.h"

#include <cerrno>
#include <string>
#include <vector>

#include "mcpkit/page_tools.h"

namespace nimbrel {

namespace {

// Writes all of `bytes`, retrying after interruptions. False when the descriptor is gone.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void MCPServer::run(int inputFd) {
  log("started, socket " + client_.socketPath());
  std::string pending;
  std::vector<char> buffer(65536);
  const auto serve = [this](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) handle(line);
  };
  for (;;) {
    const ssize_t n = read(inputFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the new bytes are searched, so a long line costs no more than its length.
    size_t scan = pending.size();
    pending.append(buffer.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t feed; (feed = pending.find('\n', scan)) != std::string::npos; scan = start) {
      serve(std::string_view(pending).substr(start, feed - start));
      start = feed + 1;
    }
    pending.erase(0, start);
  }
  serve(pending);
  log("stdin closed, exiting");
}

void MCPServer::handle(std::string_view line) {
  std::optional<JSONRPCRequest> request = JSONRPCRequest::parse(line);
  if (!request) {
    send(JSONRPCResponse::failure(JSONRPCRequest::recoverId(line),
                                  {JSONRPCError::parseError, "Parse error"}));
    return;
  }
  const std::string& method = request->method;
  if (method == "initialize") {
    send(JSONRPCResponse::success(request->id, initializeResult(*request)));
  } else if (method == "notifications/initialized") {
    // Nothing to answer.
  } else if (method == "tools/list") {
    JSONValue::Array tools;
    for (const MCPToolDefinition& tool : PageTools::definitions()) tools.push_back(tool.jsonValue());
    send(JSONRPCResponse::success(request->id, JSONValue::Object{{"tools", std::move(tools)}}));
  } else if (method == "tools/call") {
    handleToolsCall(*request);
  } else if (method == "ping") {
    send(JSONRPCResponse::success(request->id, JSONValue::Object{}));
  } else if (request->id) {
    send(JSONRPCResponse::failure(request->id,
                                  {JSONRPCError::methodNotFound, "Method not found: " + method}));
  }
}

void MCPServer::handleToolsCall(const JSONRPCRequest& request) {
  const JSONValue* name = request.params ? (*request.params)["name"] : nullptr;
  if (name == nullptr || name->stringValue() == nullptr) {
    send(JSONRPCResponse::failure(request.id, {JSONRPCError::invalidParams, "Missing tool name"}));
    return;
  }
  const JSONValue* given = (*request.params)["arguments"];
  const JSONValue arguments = given != nullptr ? *given : JSONValue(JSONValue::Object{});
  std::optional<MCPToolResult> result = PageTools::run(*name->stringValue(), arguments, client_);
  if (!result) {
    send(JSONRPCResponse::failure(
        request.id, {JSONRPCError::methodNotFound, "Unknown tool: " + *name->stringValue()}));
    return;
  }
  send(JSONRPCResponse::success(request.id, std::move(*result).jsonValue()));
}

JSONValue MCPServer::initializeResult(const JSONRPCRequest& request) const {
  const JSONValue* asked = request.params ? (*request.params)["protocolVersion"] : nullptr;
  const bool echo = asked != nullptr && asked->stringValue() != nullptr;
  return JSONValue::Object{
      {"protocolVersion", echo ? *asked->stringValue() : std::string(defaultProtocolVersion)},
      {"capabilities", JSONValue::Object{{"tools", JSONValue::Object{}}}},
      {"serverInfo", JSONValue::Object{{"name", serverName}, {"version", serverVersion}}},
  };
}

void MCPServer::send(const JSONRPCResponse& response) {
  std::string line;
  if (!response.appendJSON(line)) {
    log("failed to encode response: a text in it is not valid UTF-8");
    return;
  }
  line.push_back('\n');
  (void)writeAll(outputFd_, line);
}

void MCPServer::log(std::string_view message) {
  std::string line = "[nimbrel-mcp] ";
  line += message;
  line += '\n';
  (void)writeAll(errorFd_, line);
}

}  // namespace nimbrel
