// JSON-RPC 2.0 messages as the helper reads and writes them, and the MCP records its tools return.
//
// Requests are only read and responses only written. Plain values.
#ifndef NIMBREL_MCPKIT_JSON_RPC_H_
#define NIMBREL_MCPKIT_JSON_RPC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcpkit/json_value.h"

namespace nimbrel {

// A request id: an integer or a string.
struct JSONRPCId {
  std::variant<int64_t, std::string> v;

  // An integer (a number with a whole value within int64) or a string; nothing for anything else.
  static std::optional<JSONRPCId> from(const JSONValue& value);
  JSONValue jsonValue() const;

  bool operator==(const JSONRPCId&) const = default;
};

struct JSONRPCRequest {
  std::optional<std::string> jsonrpc;  // never examined beyond its type
  std::optional<JSONRPCId> id;         // none: a notification
  std::string method;
  std::optional<JSONValue> params;  // none when absent or null

  // Reads one message. Nothing when the text is not a JSON object, "method" is missing or not a
  // string, "jsonrpc" is neither absent, null nor a string, or "id" is not an integer or a string.
  static std::optional<JSONRPCRequest> parse(std::string_view text);

  // The id of a message that `parse` refused, when its "id" member can still be read.
  static std::optional<JSONRPCId> recoverId(std::string_view text);
};

struct JSONRPCError {
  static constexpr int64_t parseError = -32700;
  static constexpr int64_t invalidRequest = -32600;
  static constexpr int64_t methodNotFound = -32601;
  static constexpr int64_t invalidParams = -32602;
  static constexpr int64_t internalError = -32603;

  int64_t code;
  std::string message;
};

// Exactly one of `result` and `error` is set.
class JSONRPCResponse {
 public:
  static JSONRPCResponse success(std::optional<JSONRPCId> id, JSONValue result);
  static JSONRPCResponse failure(std::optional<JSONRPCId> id, JSONRPCError error);

  const std::optional<JSONRPCId>& id() const { return id_; }
  const std::optional<JSONValue>& result() const { return result_; }
  const std::optional<JSONRPCError>& error() const { return error_; }

  // Appends the compact object: "jsonrpc" "2.0", "id" (null without one), then "result" or
  // "error". False when a string is not valid UTF-8.
  bool appendJSON(std::string& out) const;

 private:
  std::optional<JSONRPCId> id_;
  std::optional<JSONValue> result_;
  std::optional<JSONRPCError> error_;
};

struct MCPToolDefinition {
  std::string name;
  std::string description;
  JSONValue inputSchema;

  JSONValue jsonValue() const;
};

// One content item of a tool result; text is the only kind.
struct MCPContent {
  std::string text;

  JSONValue jsonValue() const&;
  JSONValue jsonValue() &&;
  bool operator==(const MCPContent&) const = default;
};

struct MCPToolResult {
  std::vector<MCPContent> content;
  bool isError = false;

  static MCPToolResult text(std::string text) { return {{MCPContent{std::move(text)}}, false}; }
  static MCPToolResult failure(std::string text) { return {{MCPContent{std::move(text)}}, true}; }

  // {"content":[...],"isError":...}; "isError" is written when false too.
  JSONValue jsonValue() const&;
  JSONValue jsonValue() &&;  // moves the texts instead of copying them
  bool operator==(const MCPToolResult&) const = default;
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_JSON_RPC_H_
