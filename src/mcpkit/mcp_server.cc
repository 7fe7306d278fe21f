#include "mcpkit/mcp_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "mcpkit/page_tools.h"

namespace nimbrel {

const std::string_view MCPServer::instructions =
    "Nimbrel runs JavaScript in the user's own browser pages: the tabs they connected to the "
    "Nimbrel app, with their logins.\n"
    "- Call list_pages first: it lists each connected page with its id, url, title and whether "
    "the tab is hidden.\n"
    "- When several pages are connected, pass `page` (an id from list_pages) to eval, navigate "
    "or screenshot; with one page it may be left out.\n"
    "- `code` is the body of an async function run in the page: use await, and `return` the "
    "value you want back. It comes back as JSON; DOM elements come back as their markup "
    "(outerHTML). Return what you need, not whole documents.\n"
    "- navigate sends a page to `url`, or goes back, forward or reloads it (`action`), and "
    "answers with its new address and title once it has loaded. A page joined with the Nimbrel "
    "browser extension keeps its id; a page joined by the snippet or the bookmark leaves Nimbrel "
    "as it navigates, and the user must join it again there.\n"
    "- screenshot answers a PNG picture of what the page's tab shows. It needs a page joined "
    "with the Nimbrel browser extension (\"joined\": \"extension\" in list_pages).\n"
    "- Calls may run in parallel, each in its own page.\n"
    "When a call fails, its text says why. What to do next:\n"
    "- no page connected (no_page): ask the user to join the page: paste the snippet (Nimbrel "
    "menu, Copy Snippet) into its developer console, or click the Nimbrel bookmark on it. Then "
    "call list_pages again.\n"
    "- several pages connected (several_pages): call list_pages and pass `page`.\n"
    "- timed out (timed_out): the page did not answer within timeout_ms, or a navigation or "
    "reload dropped the command. Check the page with list_pages, then try again, with a larger "
    "timeout_ms for slow work.\n"
    "- the page did not take the command (page_unreachable): the tab closed or is reconnecting; "
    "call list_pages and try again.\n"
    "- an error from your code (page_error): read the message and fix the code.\n"
    "- Nimbrel is not running (app_not_running): ask the user to start the Nimbrel app.\n"
    "- the code is too large: a request is limited to 1 MiB; send shorter code.";

// The runner is given the member client_, since the parameter has been moved from by then. Its
// callback captures this and uses writer_, so writer_ must be built before calls_ and outlive it.
MCPServer::MCPServer(DaemonClient client, int outputFd, int errorFd, size_t maxCallsInFlight,
                     size_t maxLineBytes)
    : client_(std::move(client)),
      maxLineBytes_(maxLineBytes),
      writer_(outputFd, errorFd),
      calls_(client_, maxCallsInFlight,
             [this](std::optional<JSONRPCId> id, MCPToolResult result, MCPFeatures features) {
               writer_.sendToolResult(std::move(id), std::move(result), features);
             }) {}

// Covers a server driven through handle alone; after run, the calls have already been finished
// once.
MCPServer::~MCPServer() { finishCalls(); }

void MCPServer::run(int inputFd) {
  writer_.log("started, socket " + client_.socketPath());
  LineSplitter lines(maxLineBytes_);
  std::vector<char> buffer(65536);
  // The text points into the read buffer or the splitter's own storage, both reused after the
  // callback, so nothing may keep the view.
  const LineSplitter::Sink serve = [this](const LineSplitter::Line& line) {
    if (line.overlong) {
      refuseOverlong(line.text);
    } else if (!line.text.empty()) {
      handle(line.text);
    }
  };
  for (;;) {
    const ssize_t n = read(inputFd, buffer.data(), buffer.size());
    // A signal that interrupts the read must not end serving; any other error ends the loop just
    // as the end of input does.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), serve);
  }
  // Comes before the wait for running calls, because this last line may itself start one.
  lines.finish(serve);
  // Calls still running are answered before the helper leaves: their results are not lost.
  finishCalls();
  writer_.log("stdin closed, exiting");
}

// Cancellation is tested before the id check because it is the one notification that has an
// effect. It gets no answer even when it carries an id.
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
    // Read anew for each request: before any initialize the default revision applies, and its
    // tools are listed without the later fields.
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
  // Whole multiples of 1 MiB are named as such: 16777216 gives "16 MiB", while 1572864 gives
  // "1572864 bytes".
  const std::string limit = maxLineBytes_ % (1 << 20) == 0
                                ? std::to_string(maxLineBytes_ >> 20) + " MiB"
                                : std::to_string(maxLineBytes_) + " bytes";
  writer_.log("refused a request line longer than " + limit);
  send(JSONRPCResponse::failure(
      JSONRPCRequest::recoverId(head),
      {JSONRPCError::invalidRequest,
       "Invalid Request: the line is longer than " + limit + ", the most a request may hold"}));
}

// Checks the name on the reading thread, before a call is started. A malformed or unknown name is
// a JSON-RPC error; reaching the call limit is a tool result marked as an error.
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
  // The name was found in params, so params is present here. Missing arguments become an empty
  // object, but an explicit null is passed on as null for the tool to judge.
  const JSONValue* given = (*request.params)["arguments"];
  JSONValue arguments = given != nullptr ? *given : JSONValue(JSONValue::Object{});
  // The features are worked out here, on the reading thread, so the call's own thread has no need
  // to read protocolVersion_.
  if (!calls_.start(request.id, tool, std::move(arguments), featuresOf(protocolVersion_))) {
    send(JSONRPCResponse::success(
        request.id, MCPToolResult::failure("too many calls at once: " +
                                           std::to_string(calls_.maxInFlight()) +
                                           " tool calls are already running; wait for one to "
                                           "finish, then try again")
                        .jsonValue()));
  }
}

void MCPServer::cancel(const JSONRPCRequest& notification) {
  const JSONValue* given = notification.params ? (*notification.params)["requestId"] : nullptr;
  const std::optional<JSONRPCId> id = given != nullptr ? JSONRPCId::from(*given) : std::nullopt;
  if (id) calls_.cancel(*id);
}

void MCPServer::finishCalls() { calls_.finish(); }

// Returns one of the class's own constants and never a view into `asked`, because initializeResult
// keeps the result in protocolVersion_ after the request is gone.
std::string_view MCPServer::negotiate(const JSONValue* asked) {
  if (asked == nullptr || asked->stringValue() == nullptr) return defaultProtocolVersion;
  for (std::string_view known : knownProtocolVersions) {
    if (*asked->stringValue() == known) return known;
  }
  // Older unknown revisions get the newest too: "1999-01-01" and "2030-01-01" are both answered
  // "2025-11-25".
  return knownProtocolVersions.back();
}

MCPFeatures MCPServer::featuresOf(std::string_view revision) {
  // Revisions are dates, so their texts sort in time order.
  return {revision >= "2025-03-26", revision >= "2025-06-18"};
}

// Also stores the agreed revision, so a repeated initialize changes what later requests are shown.
JSONValue MCPServer::initializeResult(const JSONRPCRequest& request) {
  protocolVersion_ = negotiate(request.params ? (*request.params)["protocolVersion"] : nullptr);
  return JSONValue::Object{
      {"protocolVersion", protocolVersion_},
      {"capabilities", JSONValue::Object{{"tools", JSONValue::Object{}}}},
      {"serverInfo", JSONValue::Object{{"name", serverName}, {"version", serverVersion}}},
      {"instructions", instructions},
  };
}

void MCPServer::send(JSONRPCResponse response) { writer_.send(std::move(response)); }

}  // namespace nimbrel
