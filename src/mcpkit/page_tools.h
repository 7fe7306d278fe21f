// The tools the helper offers the assistant, list_pages, eval, navigate and screenshot: their
// definitions and the code that runs them.
//
// Running a tool checks its arguments, sends one request to the application through the
// DaemonClient and turns the response into a tool result. Every outcome, failures included, is a
// tool result; nothing here is a JSON-RPC error. Stateless; blocks for the round trip.
#ifndef NIMBREL_MCPKIT_PAGE_TOOLS_H_
#define NIMBREL_MCPKIT_PAGE_TOOLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpkit/daemon_client.h"
#include "mcpkit/json_rpc.h"
#include "mcpkit/json_value.h"
#include "protocol/page_info.h"

namespace nimbrel::PageTools {

inline constexpr std::string_view kNoPagesText =
    "no pages connected. The user joins a page by pasting the snippet (Nimbrel menu, Copy "
    "Snippet) into its developer console, by clicking the Nimbrel bookmark on it, or by "
    "clicking the Nimbrel extension's toolbar button in its tab.";
inline constexpr std::string_view kEvalNeedsCode = "eval needs 'code', a string of JavaScript";
inline constexpr std::string_view kTimeoutNotPositive = "'timeout_ms' must be a positive integer";
inline constexpr std::string_view kNavigateNeedsWhere =
    "navigate needs either 'url' (an address to go to) or 'action' (back, forward or reload)";
inline constexpr std::string_view kNavigateTakesOne =
    "navigate takes either 'url' or 'action', not both";
inline constexpr std::string_view kURLNotString = "'url' must be a non-empty string";
inline constexpr std::string_view kActionNotKnown = "'action' must be back, forward or reload";

// list_pages, eval, navigate, screenshot. Built once.
const std::vector<MCPToolDefinition>& definitions();

// Runs the tool `name` (compared exactly); nothing when no tool has that name.
std::optional<MCPToolResult> run(std::string_view name, const JSONValue& arguments,
                                 const DaemonClient& client);

// Lists the connected pages, waiting the client's own timeout on the socket. A success carries
// the pages as structuredContent too ({"pages":[...]}, the records of its text).
MCPToolResult listPages(const DaemonClient& client);

// Runs arguments["code"] in a page (arguments["page"], else the app's choice), waiting
// arguments["timeout_ms"] (else the app's default) plus five seconds on the socket. Code whose
// request would pass the app's limit is refused before connecting. The page's value reaches the
// result as the app wrote it, without being read into values and written again.
MCPToolResult eval(const JSONValue& arguments, const DaemonClient& client);

// Sends a page to arguments["url"], or takes arguments["action"] (back, forward, reload), with
// "page" and "timeout_ms" as eval takes them; exactly one of url and action, checked before
// connecting. A page the extension joined answers once loaded, with its address and title; a page
// joined by the snippet or the bookmark answers that it is leaving. Either way the result carries
// the answer as structuredContent too ({"url","title"} or {"left":true} and the url it named).
MCPToolResult navigate(const JSONValue& arguments, const DaemonClient& client);

// A picture of a page's tab (arguments "page" and "timeout_ms" as eval takes them): the app's PNG,
// as image content in the base64 it came in, and a text with its size.
MCPToolResult screenshot(const JSONValue& arguments, const DaemonClient& client);

// What navigate says of a page that is leaving Nimbrel for `url` (none: a step or a reload).
std::string leavingText(const std::string* url);

// Seconds to wait on the socket for a command (eval, navigate, screenshot) whose page gets
// `timeoutMs` (none: the default).
double evalWaitSeconds(std::optional<int64_t> timeoutMs);

// One JSON record per page: id, url, title, userAgent, connected, hidden, and joined when the
// app says how the page joined.
JSONValue::Array pageRecords(const std::vector<PageInfo>& pages);

// The pages as an indented JSON array, members of each page sorted by name.
std::string pageListText(const std::vector<PageInfo>& pages);

// `text` without Unicode white space and line ends at either end.
std::string_view trimmed(std::string_view text);

}  // namespace nimbrel::PageTools

#endif  // NIMBREL_MCPKIT_PAGE_TOOLS_H_
