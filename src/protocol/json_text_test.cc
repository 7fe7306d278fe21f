#include "protocol/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nimbrel::json {
namespace {

TEST(JsonTextTest, DoublesReadAsABrowserWritesThem) {
  const std::pair<double, std::string_view> cases[] = {
      {2.5, "2.5"},        {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1e+21"},
      {1e20, "100000000000000000000"}, {123456789012, "123456789012"}, {-0.0, "0"},
      {-1.5, "-1.5"},      {0.000001, "0.000001"},             {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},  {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : cases) {
    std::string out;
    appendDouble(out, d);
    EXPECT_EQ(out, text);
  }
}

TEST(JsonTextTest, StringsEscapeOnlyWhatTheyMust) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain/slash", R"("plain/slash")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& [s, text] : cases) {
    std::string out;
    ASSERT_TRUE(appendString(out, s));
    EXPECT_EQ(out, text);
  }
  // Truncated, overlong, surrogate and out-of-range sequences.
  for (std::string_view bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff",
                               "\xe0\x80\xaf", "\xf0\x8f\xbf\xbf", "\x80", "\xe4\xb8", "\xf5\x80\x80\x80",
                               "\xc3\xa9\xe4\xb8"}) {
    std::string out;
    EXPECT_FALSE(appendString(out, bad));
  }
}

// Plain stretches are skipped 16 bytes at a time: what must be escaped or checked is found at
// every position of a block and across block ends.
TEST(JsonTextTest, StringsEscapeAtEveryPosition) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"", "\\\""}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},
  };
  for (size_t at = 0; at < 40; ++at) {
    for (const auto& [c, escaped] : cases) {
      const std::string pad(at, 'a');
      // Text known to be valid UTF-8 skips the check, not the escapes.
      for (utf8::Known known : {utf8::Known::unchecked, utf8::Known::valid}) {
        std::string out;
        ASSERT_TRUE(appendString(out, pad + std::string(c) + "bc", known));
        EXPECT_EQ(out, "\"" + pad + std::string(escaped) + "bc\"") << at;
      }
    }
    std::string out;
    EXPECT_FALSE(appendString(out, std::string(at, 'a') + "\xc3" "bc")) << at;
  }
}

// A string's JSON text, written once as a JSON string in one pass, is what writing the string
// twice gives; its size is known without writing it. Every escape at every position across the
// 16-byte steps, and runs of them.
TEST(JsonTextTest, AStringsTextIsWrittenAsTheStringWrittenTwice) {
  std::vector<std::string> strings = {"", "plain", "\"\\\"", std::string("\0\x01\x1f", 3),
                                      "\b\f\n\r\t/\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"};
  for (size_t at = 0; at < 40; ++at) {
    for (std::string_view c : {"\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9"}) {
      strings.push_back(std::string(at, 'a') + std::string(c) + std::string(at % 7, 'b') +
                        std::string(c));
    }
  }
  for (const std::string& s : strings) {
    std::string once, twice, direct;
    ASSERT_TRUE(appendString(once, s));
    ASSERT_TRUE(appendString(twice, once));
    appendStringText(direct, s);
    EXPECT_EQ(direct, twice) << once;
    EXPECT_EQ(stringTextSize(s), once.size()) << once;
  }
}

}  // namespace
}  // namespace nimbrel::json
