#include "mcpkit/json_scan.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel {
namespace {

TEST(JSONScanTest, ChecksAndDecodesStringInsides) {
  struct Case {
    std::string_view body;
    std::optional<std::string> text;  // nothing: refused
    char32_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"", "", 0, 0},
      {"abc", "abc", 'a', 'c'},
      {R"(\"a\\b\/\n)", "\"a\\b/\n", '"', '\n'},
      {R"(\u0000x\u001f)", std::string("\0x\x1f", 3), 0, 0x1F},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", 0x1F600, 0x1F600},     // a pair is one character
      {"\xe2\x80\xa8 x \xc2\xa0", "\xe2\x80\xa8 x \xc2\xa0", 0x2028, 0xA0},  // raw U+2028, U+00A0
      {"0123456789abcdef\xc3\xa9", "0123456789abcdef\xc3\xa9", '0', 0xE9},  // past a word of eight
      {R"(\ud800)", {}},         // lone high surrogate
      {R"(\udc00x)", {}},        // lone low surrogate
      {R"(\ud800\u0041)", {}},   // high surrogate without its low half
      {R"(\x)", {}},
      {R"(\u12g4)", {}},
      {"\\", {}},
      {R"(a"b)", {}},            // a quote ends the literal early
      {"a\nb", {}},              // raw control character
      {"\xff", {}},
      {"\xc3", {}},              // cut short
      {"\xc0\x80", {}},          // overlong
      {"\xed\xa0\x80", {}},      // a surrogate in UTF-8
      {"\xf4\x90\x80\x80", {}},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    const std::optional<JSONScan::StringEnds> ends = JSONScan::checkStringBody(c.body);
    EXPECT_EQ(JSONScan::unescape(c.body), c.text) << c.body;
    ASSERT_EQ(ends.has_value(), c.text.has_value()) << c.body;
    if (!ends) continue;
    EXPECT_EQ(ends->first, c.first) << c.body;
    EXPECT_EQ(ends->last, c.last) << c.body;
  }
}

TEST(JSONScanTest, FindsEachSpecialByteWhereverItFallsInAWordOfEight) {
  for (size_t k = 0; k < 20; ++k) {
    const std::string plain(k, 'a');
    for (const char* bad : {"\"", "\x01", "\x7f\xff", "\\q"}) {
      EXPECT_FALSE(JSONScan::checkStringBody(plain + bad + plain)) << k << " " << bad;
    }
    EXPECT_EQ(JSONScan::unescape(plain + "\\n" + plain + "\xc3\xa9"), plain + "\n" + plain + "\xc3\xa9")
        << k;
    // A byte below 0x20 after a byte from 0x80 on, and a quote after a plain byte, both found.
    EXPECT_FALSE(JSONScan::checkStringBody(plain + "\xc3\xa9\x1f"));
    EXPECT_FALSE(JSONScan::checkStringBody(plain + "~\""));
  }
}

// The checker works on blocks of 64 bytes with bit masks; the decoder walks byte by byte. Every
// short text over the bytes that matter, alone and placed across a block's end, must be taken or
// refused by both alike, with the same last character.
TEST(JSONScanTest, CheckerAndDecoderAgreeOnEveryShortText) {
  const std::string alphabet = "a\\\"u0d8cn\x01\xc3\xa9";
  for (const size_t prefix : {size_t{0}, size_t{61}}) {
    const std::string plain(prefix, 'p');
    std::vector<size_t> digits;
    for (size_t length = 0; length <= 5; ++length) {
      digits.assign(length, 0);
      for (;;) {
        std::string text = plain;
        for (size_t d : digits) text += alphabet[d];
        const std::optional<JSONScan::StringEnds> ends = JSONScan::checkStringBody(text);
        const std::optional<std::string> decoded = JSONScan::unescape(text);
        ASSERT_EQ(ends.has_value(), decoded.has_value()) << text;
        size_t k = 0;
        while (k < length && ++digits[k] == alphabet.size()) digits[k++] = 0;
        if (k == length) break;
      }
    }
  }
}

TEST(JSONScanTest, FindsTheTopLevelIdOfABrokenLine) {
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
      {R"({"id":"\ud800"})", {}},  // cannot be written back as text
      {R"({"id":01})", {}},
      {R"({"id":true})", {}},
      {R"({"id":{"a":1}})", {}},
      {R"({"id":"unterminated)", {}},
      {R"([{"id":1}])", {}},
      {"hello", {}},
      {"", {}},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(JSONScan::topLevelId(text), id) << text;
}

}  // namespace
}  // namespace nimbrel
