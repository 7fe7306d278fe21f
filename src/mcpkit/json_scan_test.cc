/*
 * Runs the id scan over one table of whole, damaged and cut-off lines, each paired with the value
 * that must be found, or with nothing.
 */
#include "mcpkit/json_scan.h"

#include <gtest/gtest.h>


namespace nimbrel {
namespace {

TEST(JSONScanTest, FindsTheTopLevelIdOfABrokenLine) {
  // 600 brackets nested 300 deep, placed after the id in one row and before it in another, so the
  // scan must both stop early and skip past them.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::pair<std::string, std::optional<JSONValue>> cases[] = {
      {R"({"id":7,"method":"ping"})", JSONValue(7)},
      {R"( { "id" : "x" , "method":"ping"})", JSONValue("x")},
      {R"({"method":"m","params":{"code":"\ud800"},"id":3})", JSONValue(3)},  // lone surrogate
      {R"({"jsonrpc":"2.0","id":4,"params":)" + deep + "}", JSONValue(4)},      // too deep
      {R"({"params":)" + deep + R"(,"id":"after"})", JSONValue("after")},
      {"{\"id\":5,\"params\":\"\xff\"}", JSONValue(5)},                        // bad UTF-8
      {R"({"id":6,"params":{)", JSONValue(6)},                                   // cut short
      {R"({"params":{"id":1},"id":2})", JSONValue(2)},                           // nested ids ignored
      {R"({"params":["id",{"id":1}]})", {}},
      {R"({"id":1,"id":2})", JSONValue(2)},                                      // the last wins
      {R"({"id":1,"id":null})", {}},
      {R"({"\u0069d":8})", JSONValue(8)},
      {R"({"id":"a\"b"})", JSONValue("a\"b")},
      {R"({"id":1.5})", JSONValue(1.5)},
      {R"({"id":-0})", JSONValue(0)},
      {R"({"id":1e3})", JSONValue(1000.0)},
      {R"({"id":"\ud800"})", JSONValue("\xef\xbf\xbd")},  // a lone surrogate reads as U+FFFD
      {R"({"id":"\x"})", {}},
      {R"({"id":01})", {}},
      {R"({"id":true})", {}},
      {R"({"id":{"a":1}})", {}},
      {R"({"id":"unterminated)", {}},
      {R"({"id":1,"id":)", {}},                                                  // cut at the value
      {"{\"id\":", {}},
      {R"([{"id":1}])", {}},
      {"hello", {}},
      {"", {}},
  };
  // The number's form is kept: -0 reads as the integer 0 and 1e3 as the double 1000.0, which
  // JSONRPCId::from later makes an integer. A repeated id cut off at its value gives nothing and
  // does not fall back to the first.
  for (const auto& [text, id] : cases) EXPECT_EQ(JSONScan::topLevelId(text), id) << text;
}

}  // namespace
}  // namespace nimbrel
