/*
 * Tests the JSON value type in both directions: text is parsed and compared with values built in
 * code, and built values are written and compared with exact text. Equality is the variant's own,
 * so the case held must match as well as the content. Larger sets of inputs sit in tables, and the
 * failure message names the row.
 */
#include "mcpkit/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbrel {
namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

std::string compact(const JSONValue& v) {
  std::string out;
  EXPECT_TRUE(v.appendCompact(out));
  return out;
}

TEST(JSONValueTest, ReadsEachCase) {
  // The expected case matters as much as the number: 1e3 must read as the double 1000.0, and an
  // int 1000 would not compare equal.
  const std::pair<std::string_view, JSONValue> cases[] = {
      {"null", JSONValue()},
      {"true", JSONValue(true)},
      {"30000", JSONValue(30000)},
      {"-3", JSONValue(-3)},
      {"9223372036854775807", JSONValue(INT64_MAX)},
      {"-9223372036854775808", JSONValue(INT64_MIN)},
      {"9223372036854775808", JSONValue(9223372036854775808.0)},  // past int64: a double
      {"2.5", JSONValue(2.5)},
      {"1e3", JSONValue(1000.0)},
      {R"("a/b")", JSONValue("a/b")},
      {R"("\ud83d\ude00\ud800")", JSONValue("\xf0\x9f\x98\x80\xef\xbf\xbd")},  // lone: U+FFFD
      {R"({"a":1,"a":2})", JSONValue(Object{{"a", 2}})},  // the later member wins
      {"-1e400", JSONValue(-std::numeric_limits<double>::infinity())},  // past the double range
      {"1e-400", JSONValue(0.0)},
      {R"([1,"x",[]])", JSONValue(Array{1, "x", Array{}})},
      {R"({"b":{"c":null},"a":false})", JSONValue(Object{{"a", false}, {"b", Object{{"c", nullptr}}}})},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<JSONValue> v = JSONValue::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, expected) << text;
  }
  // A boolean never reads as a number, nor a number as a boolean.
  EXPECT_EQ(JSONValue::parse("true")->intValue(), std::nullopt);
  EXPECT_EQ(JSONValue::parse("1")->ifBool(), nullptr);

  // Each text breaks one rule: no value, an unclosed object, a cut-off literal, a trailing comma,
  // a raw byte that is not UTF-8, two values, a leading zero.
  for (std::string_view bad : {"", "{", "tru", "[1,]", "\"\xff\"", "1 2", "[01]"}) {
    EXPECT_FALSE(JSONValue::parse(bad).has_value()) << bad;
  }
}

TEST(JSONValueTest, Accessors) {
  const JSONValue object(Object{{"code", "1+1"}, {"n", 2}});
  ASSERT_NE(object["code"], nullptr);
  EXPECT_EQ(*object["code"]->stringValue(), "1+1");
  EXPECT_EQ(object["missing"], nullptr);
  EXPECT_EQ(JSONValue("code")["code"], nullptr);
  EXPECT_EQ(JSONValue(Array{1})["0"], nullptr);
  EXPECT_EQ(object["n"]->stringValue(), nullptr);
  EXPECT_EQ(JSONValue(Array{1, 2}).arrayValue()->size(), 2u);
  EXPECT_EQ(object.arrayValue(), nullptr);

  // The two ends differ: -2^63 is INT64_MIN and fits, while 2^63 is one past INT64_MAX and does
  // not. The row -2.9 to -2 tells truncation from rounding down, which would give -3.
  const std::pair<JSONValue, std::optional<int64_t>> ints[] = {
      {JSONValue(7), 7},
      {JSONValue(2.9), 2},
      {JSONValue(-2.9), -2},
      {JSONValue(-9223372036854775808.0), INT64_MIN},
      {JSONValue(9223372036854775808.0), std::nullopt},
      {JSONValue(1e300), std::nullopt},
      {JSONValue(std::nan("")), std::nullopt},
      {JSONValue(INFINITY), std::nullopt},
      {JSONValue("3"), std::nullopt},
      {JSONValue(), std::nullopt},
  };
  for (const auto& [v, expected] : ints) EXPECT_EQ(v.intValue(), expected) << compact(v);
}

TEST(JSONValueTest, WritesCompactWithSortedMembersAndBrowserNumbers) {
  const JSONValue v(Object{
      {"url", "https://example.com/a"},
      {"b", Array{2.5, 0.1 + 0.2, 1e21, -3, true, nullptr}},
      {"a", Object{}},
      {"text", "line\nquote\"é"},
  });
  EXPECT_EQ(compact(v),
            R"({"a":{},"b":[2.5,0.30000000000000004,1e+21,-3,true,null],)"
            R"("text":"line\nquote\"é","url":"https://example.com/a"})");
  std::string out;
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never continues, so the write fails
  // although "ok" before it can be encoded.
  EXPECT_FALSE(JSONValue(Array{"ok", "\xc3"}).appendCompact(out));
}

TEST(JSONValueTest, WritesPrettyOneMemberPerLine) {
  const JSONValue v(Array{
      Object{{"url", "http://x/y"}, {"hidden", false}, {"list", Array{1, Array{}}}, {"o", Object{}}},
      7,
  });
  std::string out;
  ASSERT_TRUE(v.appendPretty(out));
  // Empty containers stay on one line; elements of the inner list are three levels deep, so they
  // get six spaces.
  EXPECT_EQ(out,
            "[\n"
            "  {\n"
            "    \"hidden\" : false,\n"
            "    \"list\" : [\n"
            "      1,\n"
            "      []\n"
            "    ],\n"
            "    \"o\" : {},\n"
            "    \"url\" : \"http://x/y\"\n"
            "  },\n"
            "  7\n"
            "]");
  out.clear();
  EXPECT_FALSE(JSONValue(Object{{"k", "\xff"}}).appendPretty(out));
}

}  // namespace
}  // namespace nimbrel
