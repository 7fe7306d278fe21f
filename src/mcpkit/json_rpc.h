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

  // The id of a message that `parse` refused, when its top-level "id" member can still be read:
  // the rest of the line may be cut short, nested too deep or hold text no strict reader takes.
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

// Exactly one of a result and an error is set.
class JSONRPCResponse {
 public:
  static JSONRPCResponse success(std::optional<JSONRPCId> id, JSONValue result);
  // A result already written as compact JSON text, in pieces to be joined (a tool result carrying
  // a page's value of megabytes whole, without copying it).
  static JSONRPCResponse successJSON(std::optional<JSONRPCId> id,
                                     std::vector<std::string> resultPieces);
  static JSONRPCResponse failure(std::optional<JSONRPCId> id, JSONRPCError error);

  const std::optional<JSONRPCId>& id() const { return id_; }
  const std::optional<JSONRPCError>& error() const { return error_; }

  // Appends the compact object: "jsonrpc" "2.0", "id" (null without one), then "result" or
  // "error". False when a string is not valid UTF-8.
  bool appendJSON(std::string& out) const;
  // The same text as pieces to be written one after another, moving the result's pieces out.
  bool takeJSONPieces(std::vector<std::string>& out) &&;

 private:
  std::optional<JSONRPCId> id_;
  std::optional<JSONValue> result_;
  std::optional<std::vector<std::string>> resultPieces_;
  std::optional<JSONRPCError> error_;
};

// What a protocol revision lets the helper tell a client beyond the oldest revision's records.
struct MCPFeatures {
  bool annotations = false;       // tool annotations, with their title (2025-03-26)
  bool structuredOutput = false;  // tool titles, outputSchema and structuredContent (2025-06-18)
};

struct MCPToolDefinition {
  std::string name;
  std::string description;
  JSONValue inputSchema;
  std::string title;                      // shown to people in place of the name
  JSONValue::Object annotations;          // hints for the client, such as readOnlyHint
  std::optional<JSONValue> outputSchema;  // the shape of the tool's structuredContent

  // The definition as a client of a revision with `features` reads it.
  JSONValue jsonValue(MCPFeatures features = {}) const;
};

// One content item of a tool result: a text, or an image.
//
// The text is held either as it reads or, for a page's value passed on without being read again,
// in its JSON form: the inside of a string literal, escapes and all, checked when it arrived.
// An image is held as the base64 text it travels as, never decoded here.
struct MCPContent {
  std::string text;
  bool escaped = false;  // `text` is in its JSON form
  // An image instead of a text: its type, such as "image/png" (empty for a text), and its data.
  std::string mimeType;
  std::string imageData;  // base64 (see isBase64)

  // A text item, `text` as it reads or (`escaped`) in its JSON form.
  static MCPContent plain(std::string text, bool escaped = false);
  // An image item of `mimeType`; `base64` must pass isBase64.
  static MCPContent image(std::string base64, std::string mimeType);
  bool isImage() const { return !mimeType.empty(); }

  // Whether `text` is padded base64 of the standard alphabet, one or more groups of four. Such
  // text is written into JSON as it is.
  static bool isBase64(std::string_view text);

  // The text as it reads, decoding the JSON form; empty for an image.
  std::string plainText() const;
  // Appends {"text":...,"type":"text"}, or {"data":...,"mimeType":...,"type":"image"}; false when
  // a text is not valid UTF-8 or an image's data is not base64.
  bool appendJSON(std::string& out) const;
  JSONValue jsonValue() const;
  // Equal when they read the same, whatever form holds a text.
  bool operator==(const MCPContent& other) const {
    return plainText() == other.plainText() && mimeType == other.mimeType &&
           imageData == other.imageData;
  }
};

struct MCPToolResult {
  std::vector<MCPContent> content;
  bool isError = false;
  std::optional<JSONValue> structuredContent;  // written only for clients that take it

  static MCPToolResult text(std::string text) { return make(std::move(text), false, false); }
  static MCPToolResult failure(std::string text) { return make(std::move(text), false, true); }
  // A success whose text is given in its JSON form (see MCPContent).
  static MCPToolResult escapedText(std::string json) { return make(std::move(json), true, false); }

  // Appends {"content":[...],"isError":...,"structuredContent":...}: "isError" written when false
  // too, "structuredContent" only when there is one and `features` take it. False when a text is
  // not valid UTF-8.
  bool appendJSON(std::string& out, MCPFeatures features = {}) const;
  // The same text as pieces, each text in its JSON form and each image's data moved into a piece
  // of its own rather than copied. Leaves those texts and data empty.
  bool takeJSONPieces(std::vector<std::string>& out, MCPFeatures features = {}) &&;
  JSONValue jsonValue() const;
  bool operator==(const MCPToolResult&) const = default;

 private:
  // Closes the content array and writes the members after it and the closing brace.
  bool appendAfterContent(std::string& out, MCPFeatures features) const;
  static MCPToolResult make(std::string text, bool escaped, bool isError) {
    MCPToolResult result;
    result.content.push_back(MCPContent::plain(std::move(text), escaped));
    result.isError = isError;
    return result;
  }
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_JSON_RPC_H_
