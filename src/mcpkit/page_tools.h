// The two tools the helper offers the assistant, list_pages and eval: their definitions and the
// code that runs them.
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
    "Snippet) into its developer console, or by clicking the Nimbrel bookmark on it.";
inline constexpr std::string_view kEvalNeedsCode = "eval needs 'code', a string of JavaScript";
inline constexpr std::string_view kTimeoutNotPositive = "'timeout_ms' must be a positive integer";

// list_pages, then eval. Built once.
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

// Seconds to wait on the socket for an eval whose page gets `timeoutMs` (none: the default).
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
