/*
 * Checks how JSON-RPC requests are read and refused, and the exact text written for responses,
 * tool definitions and tool results. Expected output is compared byte for byte, so member order
 * and escaping are part of what is pinned. The image test writes one result by three routes
 * (whole, through a JSONValue and in pieces) and requires the same text from each.
 */
#include "mcpkit/json_rpc.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(JSONRPCRequestTest, ReadsRequestsAndNotifications) {
  struct Case {
    std::string_view text;
    std::optional<JSONRPCId> id;
    std::string method;
    std::optional<JSONValue> params;
  };
  // 7 and "7" stay different ids, while 1.0 reads as the integer 1. Null id and params count as
  // absent, a "jsonrpc" other than "2.0" is accepted, and unknown members are ignored.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", JSONRPCId{7}, "ping", {}},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", JSONRPCId{"7"}, "ping", {}},
      {R"({"id":1.0,"method":"ping"})", JSONRPCId{1}, "ping", {}},
      {R"({"id":null,"method":"x","params":null})", {}, "x", {}},
      {R"({"method":"notifications/initialized"})", {}, "notifications/initialized", {}},
      {R"({"jsonrpc":"1.0","method":"m","params":[1],"extra":{}})", {}, "m", JSONValue::Array{1}},
      {R"({"jsonrpc":null,"id":-3,"method":"m","params":{"a":"b"}})", JSONRPCId{-3}, "m",
       JSONValue::Object{{"a", "b"}}},
  };
  for (const Case& c : cases) {
    std::optional<JSONRPCRequest> r = JSONRPCRequest::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->method, c.method) << c.text;
    EXPECT_EQ(r->params, c.params) << c.text;
  }
}

TEST(JSONRPCRequestTest, RefusesUnreadableMessagesButRecoversTheirId) {
  // Each text must be refused by parse; the second value is what recoverId still finds. {"id":5}
  // only lacks a method, so 5 is recovered. An id of 1.5 can be scanned but is no valid request
  // id, so it gives nothing.
  const std::pair<std::string_view, std::optional<JSONRPCId>> cases[] = {
      {"hello", {}},
      {"", {}},
      {"   ", {}},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {}},  // batches are not served
      {R"({"id":5})", JSONRPCId{5}},
      {R"({"id":"x","method":7})", JSONRPCId{"x"}},
      {R"({"id":1.5,"method":"ping"})", {}},
      {R"({"id":true,"method":"ping"})", {}},
      {R"({"id":{},"method":"ping"})", {}},
      {R"({"id":4,"jsonrpc":2,"method":"ping"})", JSONRPCId{4}},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_FALSE(JSONRPCRequest::parse(text).has_value()) << text;
    EXPECT_EQ(JSONRPCRequest::recoverId(text), id) << text;
  }
}

std::string written(const JSONRPCResponse& response) {
  std::string out;
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_TRUE(response.appendJSON(out));
  return out;
}

TEST(JSONRPCResponseTest, WritesResultOrErrorAndAlwaysAnId) {
  EXPECT_EQ(written(JSONRPCResponse::success(JSONRPCId{9}, JSONValue::Object{})),
            R"({"jsonrpc":"2.0","id":9,"result":{}})");
  // The quote inside the id has to be escaped again on the way out, and a null result is still
  // written as "result".
  EXPECT_EQ(written(JSONRPCResponse::success(JSONRPCId{"a\"b"}, JSONValue())),
            R"({"jsonrpc":"2.0","id":"a\"b","result":null})");
  // A failure without an id writes "id":null instead of leaving the member out.
  EXPECT_EQ(written(JSONRPCResponse::failure(std::nullopt, {JSONRPCError::parseError, "Parse error"})),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(written(JSONRPCResponse::failure(JSONRPCId{1}, {JSONRPCError::methodNotFound, "x"})),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})");
}

TEST(MCPRecordsTest, JSONForms) {
  std::string out;
  ASSERT_TRUE(MCPToolResult::text("a/b").jsonValue().appendCompact(out));
  // The slash is written without a backslash, and "isError" appears even when false.
  EXPECT_EQ(out, R"({"content":[{"text":"a/b","type":"text"}],"isError":false})");
  out.clear();
  ASSERT_TRUE(MCPToolResult::failure("no").jsonValue().appendCompact(out));
  EXPECT_EQ(out, R"({"content":[{"text":"no","type":"text"}],"isError":true})");
  out.clear();
  const MCPToolDefinition tool{"t", "d", JSONValue::Object{{"type", "object"}}, "", {}, {}};
  ASSERT_TRUE(tool.jsonValue().appendCompact(out));
  // With default features only three members are written. They come out in alphabetical order, not
  // in the order of the struct's fields.
  EXPECT_EQ(out, R"({"description":"d","inputSchema":{"type":"object"},"name":"t"})");
}

TEST(MCPRecordsTest, Base64) {
  const std::pair<std::string_view, bool> cases[] = {
      {"iVBORw0KGgo=", true}, {"QUJD", true}, {"QUI=", true}, {"QQ==", true}, {"a+/9", true},
      {"", false},            // no picture
      {"QUI", false},         // unpadded
      {"Q===", false},        {"====", false}, {"QQ=A", false}, {"QU I", false},
      {"QUJD\n", false},      {"QU\"=", false}, {"QU\\=", false}, {"QUJ-", false},
  };
  for (const auto& [text, base64] : cases) EXPECT_EQ(MCPContent::isBase64(text), base64) << text;
}

TEST(MCPRecordsTest, AnImageIsWrittenInPiecesAsWhole) {
  MCPToolResult result;
  // One item for each branch of takeJSONPieces: a text in JSON form, an image, and a plain text
  // that stays in the surrounding piece.
  result.content = {MCPContent::plain(R"(a\"b)", true), MCPContent::image("QUJD", "image/png"),
                    MCPContent::plain("3x4 PNG")};
  std::string whole;
  ASSERT_TRUE(result.appendJSON(whole));
  EXPECT_EQ(whole, R"({"content":[{"text":"a\"b","type":"text"},)"
                   R"({"data":"QUJD","mimeType":"image/png","type":"image"},)"
                   R"({"text":"3x4 PNG","type":"text"}],"isError":false})");
  std::string fromValue;
  ASSERT_TRUE(result.jsonValue().appendCompact(fromValue));
  EXPECT_EQ(fromValue, whole);
  std::vector<std::string> pieces;
  // Works on a copy, because taking the pieces empties the texts and data, and result is used
  // again below. Five pieces come out: the opening, a\"b, the JSON up to the image data, QUJD, and
  // the rest.
  ASSERT_TRUE(MCPToolResult(result).takeJSONPieces(pieces));
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  EXPECT_EQ(joined, whole);
  // Data that is not base64 would need escapes it does not get: the result cannot be written.
  result.content[1].imageData = "QU\"=";
  std::string broken;
  // The data is four characters long, so it passes the length test and is refused for the quote in
  // it.
  EXPECT_FALSE(result.appendJSON(broken));
  pieces.clear();
  // The first item's text has already been moved out when the image is refused, so result is not
  // used after this.
  EXPECT_FALSE(std::move(result).takeJSONPieces(pieces));
}

}  // namespace
}  // namespace nimbrel
