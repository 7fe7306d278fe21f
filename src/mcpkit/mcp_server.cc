#include "mcpkit/mcp_server.h"

#include <algorithm>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "mcpkit/page_tools.h"

namespace nimbrel {

namespace {

constexpr std::string_view kUnencodable =
    "The helper could not encode its response: a text in it is not valid UTF-8";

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

// Writes the pieces one after another, as few calls as the descriptor takes them in.
bool writeAll(int fd, const std::vector<std::string>& pieces) {
  std::vector<iovec> parts;
  for (const std::string& piece : pieces) {
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  size_t first = 0;
  while (first < parts.size()) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
    ssize_t n = writev(fd, parts.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Skip what was written, leaving the rest of a piece cut short.
    while (first < parts.size() && static_cast<size_t>(n) >= parts[first].iov_len) {
      n -= static_cast<ssize_t>(parts[first].iov_len);
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + n;
      parts[first].iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

}  // namespace

const std::string_view MCPServer::instructions =
    "Nimbrel runs JavaScript in the user's own browser pages: the tabs they connected to the "
    "Nimbrel app, with their logins.\n"
    "- Call list_pages first: it lists each connected page with its id, url, title and whether "
    "the tab is hidden.\n"
    "- When several pages are connected, pass `page` (an id from list_pages) to eval; with one "
    "page it may be left out.\n"
    "- `code` is the body of an async function run in the page: use await, and `return` the "
    "value you want back. It comes back as JSON; DOM elements come back as their markup "
    "(outerHTML). Return what you need, not whole documents.\n"
    "- Calls may run in parallel, each in its own page.\n"
    "When a call fails, its text says why. What to do next:\n"
    "- no page connected (no_page): ask the user to paste the connector snippet from the Nimbrel "
    "menu into the page's developer console, then call list_pages again.\n"
    "- several pages connected (several_pages): call list_pages and pass `page`.\n"
    "- timed out (timed_out): the page did not answer within timeout_ms, or a navigation or "
    "reload dropped the command. Check the page with list_pages, then try again, with a larger "
    "timeout_ms for slow work.\n"
    "- the page did not take the command (page_unreachable): the tab closed or is reconnecting; "
    "call list_pages and try again.\n"
    "- an error from your code (page_error): read the message and fix the code.\n"
    "- Nimbrel is not running (app_not_running): ask the user to start the Nimbrel app.\n"
    "- the code is too large: a request is limited to 1 MiB; send shorter code.";

// A tools/call in flight.
struct MCPServer::Call {
  std::optional<JSONRPCId> id;
  std::string tool;
  JSONValue arguments;
  MCPFeatures features;
  CallCanceller canceller;
  bool answering = false;  // guarded by mutex_; from now on a cancellation changes nothing
  bool finished = false;   // guarded by mutex_
  std::thread thread;
};

MCPServer::MCPServer(DaemonClient client, int outputFd, int errorFd, size_t maxCallsInFlight,
                     size_t maxLineBytes)
    : client_(std::move(client)),
      outputFd_(outputFd),
      errorFd_(errorFd),
      maxCallsInFlight_(maxCallsInFlight),
      maxLineBytes_(maxLineBytes) {}

MCPServer::~MCPServer() { finishCalls(); }

void MCPServer::run(int inputFd) {
  log("started, socket " + client_.socketPath());
  LineSplitter lines(maxLineBytes_);
  std::vector<char> buffer(65536);
  const LineSplitter::Sink serve = [this](const LineSplitter::Line& line) {
    if (line.overlong) {
      refuseOverlong(line.text);
    } else if (!line.text.empty()) {
      handle(line.text);
    }
  };
  for (;;) {
    const ssize_t n = read(inputFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), serve);
  }
  lines.finish(serve);
  // Calls still running are answered before the helper leaves: their results are not lost.
  finishCalls();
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
  if (method == "notifications/cancelled") {
    cancel(*request);
    return;
  }
  // A request without an id is a notification: nothing runs and nothing is answered.
  if (!request->id) return;
  if (method == "initialize") {
    send(JSONRPCResponse::success(request->id, initializeResult(*request)));
  } else if (method == "notifications/initialized") {
    // Nothing to answer.
  } else if (method == "tools/list") {
    const MCPFeatures features = featuresOf(protocolVersion_);
    JSONValue::Array tools;
    for (const MCPToolDefinition& tool : PageTools::definitions()) {
      tools.push_back(tool.jsonValue(features));
    }
    send(JSONRPCResponse::success(request->id, JSONValue::Object{{"tools", std::move(tools)}}));
  } else if (method == "tools/call") {
    handleToolsCall(*request);
  } else if (method == "ping") {
    send(JSONRPCResponse::success(request->id, JSONValue::Object{}));
  } else {
    send(JSONRPCResponse::failure(request->id,
                                  {JSONRPCError::methodNotFound, "Method not found: " + method}));
  }
}

void MCPServer::refuseOverlong(std::string_view head) {
  const std::string limit = maxLineBytes_ % (1 << 20) == 0
                                ? std::to_string(maxLineBytes_ >> 20) + " MiB"
                                : std::to_string(maxLineBytes_) + " bytes";
  log("refused a request line longer than " + limit);
  send(JSONRPCResponse::failure(
      JSONRPCRequest::recoverId(head),
      {JSONRPCError::invalidRequest,
       "Invalid Request: the line is longer than " + limit + ", the most a request may hold"}));
}

void MCPServer::handleToolsCall(const JSONRPCRequest& request) {
  const JSONValue* name = request.params ? (*request.params)["name"] : nullptr;
  if (name == nullptr || name->stringValue() == nullptr) {
    send(JSONRPCResponse::failure(request.id, {JSONRPCError::invalidParams, "Missing tool name"}));
    return;
  }
  const std::string& tool = *name->stringValue();
  const auto& tools = PageTools::definitions();
  if (std::none_of(tools.begin(), tools.end(), [&](const auto& t) { return t.name == tool; })) {
    send(JSONRPCResponse::failure(request.id,
                                  {JSONRPCError::methodNotFound, "Unknown tool: " + tool}));
    return;
  }
  const JSONValue* given = (*request.params)["arguments"];

  auto call = std::make_unique<Call>();
  call->id = request.id;
  call->tool = tool;
  call->arguments = given != nullptr ? *given : JSONValue(JSONValue::Object{});
  call->features = featuresOf(protocolVersion_);
  std::unique_lock lock(mutex_);
  reapFinished();
  if (running_ >= maxCallsInFlight_) {
    lock.unlock();
    send(JSONRPCResponse::success(
        request.id, MCPToolResult::failure("too many calls at once: " +
                                           std::to_string(maxCallsInFlight_) +
                                           " tool calls are already running; wait for one to "
                                           "finish, then try again")
                        .jsonValue()));
    return;
  }
  ++running_;
  Call* started = calls_.emplace_back(std::move(call)).get();
  started->thread = std::thread([this, started] { runCall(started); });
}

void MCPServer::runCall(Call* call) {
  const DaemonClient client = client_.cancellableBy(&call->canceller);
  std::optional<MCPToolResult> result = PageTools::run(call->tool, call->arguments, client);
  bool answer;
  {
    std::lock_guard guard(mutex_);
    answer = !call->canceller.cancelled();
    call->answering = true;
  }
  if (answer && result) {
    std::vector<std::string> pieces;
    if (std::move(*result).takeJSONPieces(pieces, call->features)) {
      send(JSONRPCResponse::successJSON(call->id, std::move(pieces)));
    } else {
      send(JSONRPCResponse::failure(call->id, {JSONRPCError::internalError, std::string(kUnencodable)}));
    }
  }
  {
    std::lock_guard guard(mutex_);
    call->finished = true;
    --running_;
  }
  callFinished_.notify_all();
}

void MCPServer::cancel(const JSONRPCRequest& notification) {
  const JSONValue* given = notification.params ? (*notification.params)["requestId"] : nullptr;
  const std::optional<JSONRPCId> id = given != nullptr ? JSONRPCId::from(*given) : std::nullopt;
  if (!id) return;
  std::lock_guard guard(mutex_);
  for (const auto& call : calls_) {
    if (call->id == id && !call->answering) call->canceller.cancel();
  }
}

void MCPServer::reapFinished() {
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (!(*it)->finished) {
      ++it;
      continue;
    }
    (*it)->thread.join();  // its last step is done; this returns at once
    it = calls_.erase(it);
  }
}

void MCPServer::finishCalls() {
  std::unique_lock lock(mutex_);
  callFinished_.wait(lock, [this] { return running_ == 0; });
  reapFinished();
}

std::string_view MCPServer::negotiate(const JSONValue* asked) {
  if (asked == nullptr || asked->stringValue() == nullptr) return defaultProtocolVersion;
  for (std::string_view known : knownProtocolVersions) {
    if (*asked->stringValue() == known) return known;
  }
  return knownProtocolVersions.back();
}

MCPFeatures MCPServer::featuresOf(std::string_view revision) {
  // Revisions are dates, so their texts sort in time order.
  return {revision >= "2025-03-26", revision >= "2025-06-18"};
}

JSONValue MCPServer::initializeResult(const JSONRPCRequest& request) {
  protocolVersion_ = negotiate(request.params ? (*request.params)["protocolVersion"] : nullptr);
  return JSONValue::Object{
      {"protocolVersion", protocolVersion_},
      {"capabilities", JSONValue::Object{{"tools", JSONValue::Object{}}}},
      {"serverInfo", JSONValue::Object{{"name", serverName}, {"version", serverVersion}}},
      {"instructions", instructions},
  };
}

void MCPServer::send(JSONRPCResponse response) {
  std::optional<JSONRPCId> id = response.id();
  std::vector<std::string> pieces;
  if (!std::move(response).takeJSONPieces(pieces)) {
    log("failed to encode response: a text in it is not valid UTF-8");
    pieces.assign(1, std::string());
    JSONRPCError error{JSONRPCError::internalError, std::string(kUnencodable)};
    if (!JSONRPCResponse::failure(std::move(id), error).appendJSON(pieces[0])) {
      pieces[0].clear();  // the id itself cannot be written
      (void)JSONRPCResponse::failure(std::nullopt, std::move(error)).appendJSON(pieces[0]);
    }
  }
  pieces.back().push_back('\n');
  std::lock_guard guard(outputMutex_);
  (void)writeAll(outputFd_, pieces);
}

void MCPServer::log(std::string_view message) {
  std::string line = "[nimbrel-mcp] ";
  line += message;
  line += '\n';
  (void)writeAll(errorFd_, line);
}

}  // namespace nimbrel
