/*
 * Runs the JSON reader over tables of texts at three levels: whole values through check(), single
 * string literals and number tokens, and containers read one item at a time. Expected faults are
 * compared as wording, with whyOf cutting off the byte offset first. The string scanner gets the
 * closest look: special bytes are shifted across its 64-byte blocks, and referenceScan, a plain
 * byte-by-byte reading, supplies the expected end and fault for about a million generated texts.
 * Tests of the container readers ask for status() after next() has returned false, since that is
 * when it tells a normal end from a fault.
 */
#include "protocol/json_reader.h"

#include <gtest/gtest.h>

#include <cctype>

#include <limits>
#include <vector>

#include <boost/json.hpp>

#include "protocol/utf8.h"

namespace nimbrel::json {
namespace {

// What a failed read says was wrong, without where.
std::string whyOf(const Status& read) {
  // `read` must be a failure, so callers assert that before they call this. A message without an
  // offset would come back whole, because rfind then gives npos and substr takes everything.
  const std::string& message = read.error().message;
  return message.substr(0, message.rfind(" (at byte "));
}

// The depth counts brackets and not the value inside them: nested(2) is "[[1]]". That makes
// nested(kMaxDepth) the deepest text accepted and nested(kMaxDepth + 1) the first one refused.
std::string nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonReaderTest, AcceptsEveryWellFormedValue) {
  const std::string cases[] = {
      "0", "-0", "1.5e-7", "1E+2", "5e-324", "1.7976931348623157e+308", "1e400", "-1e-400",
      "123456789012345678901234567890", "0.30000000000000004", "true", "false", "null",
      R"("")", R"("\ud800")", R"("\udc00x\ud83d")", R"("\ud83d\ude00")", R"("\u0000\/\b\f\n\r\t")",
      "\"\xe2\x80\xa8\xe2\x80\xa9\"",  // U+2028 and U+2029 as they are
      "\"\xf0\x9f\x98\x80 \xe4\xb8\xad \xd0\xaf\"", " \t\r\n[ ] ", "{}",
      R"({"2":1,"1":2,"b":3,"a":4})", R"([1,{"a":[{}],"b":"\""},null])", nested(1000),
      nested(kMaxDepth), "\"" + std::string(5000, 'x') + "\"",
  };
  for (const std::string& text : cases) {
    const Status checked = check(text);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a status that is ok.
    EXPECT_TRUE(checked.ok()) << text.substr(0, 80) << ": " << checked.error().message;
  }
}

TEST(JsonReaderTest, RefusesMalformedTextSayingWhy) {
  // The wording is matched exactly, so a changed message or a changed kMaxDepth (spelled out as
  // 10000 below) has to be changed here too. "01" fails as extra text because the number 0 is
  // complete after its first digit. The case with a NUL byte gives its length, 5, since a
  // std::string built from the bare literal would stop at the NUL.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "the text ends where a value should be"},
      {"01", "there is more text after the value"},
      {"1.", "a number is malformed"},
      {".5", "unexpected character"},
      {"-", "a number is malformed"},
      {"1e", "a number is malformed"},
      {"+1", "unexpected character"},
      {"NaN", "unexpected character"},
      {"tru", "unexpected character"},
      {"[1,]", "unexpected character"},
      {"[1 2]", "unexpected character"},
      {"{\"a\" 1}", "an object member's name is not followed by a colon"},
      {"{a:1}", "an object member has no quoted name"},
      {"{\"a\":1,}", "an object member has no quoted name"},
      {"[1}", "unexpected character"},
      {"[[1]", "the text ends inside an array or object"},
      {"\"abc", "the text ends inside a string"},
      {"\"a\\", "the text ends inside a string"},
      {"\"\\x\"", "a string holds an unknown escape"},
      {"\"\\u12g4\"", "a \\u escape needs four hex digits"},
      {"\"\\u12\"", "a \\u escape needs four hex digits"},
      {std::string("\"a\0b\"", 5), "a string holds an unescaped control character"},
      {"\"\n\"", "a string holds an unescaped control character"},
      {"\"\xff\"", "a string holds bytes that are not UTF-8"},
      {"\"\xed\xa0\x80\"", "a string holds bytes that are not UTF-8"},  // a raw surrogate
      {"\"\xc0\xaf\"", "a string holds bytes that are not UTF-8"},      // overlong
      {"\"\xe4\xb8\"", "a string holds bytes that are not UTF-8"},      // cut short
      {"1 2", "there is more text after the value"},
      {nested(kMaxDepth + 1), "it nests arrays and objects deeper than 10000 levels"},
  };
  for (const auto& [text, why] : cases) {
    const Status checked = check(text);
    ASSERT_FALSE(checked.ok()) << text;
    EXPECT_EQ(whyOf(checked), why) << text;
  }
  // One message compared whole, offset included: '[' is byte 0, '1' byte 1, ',' byte 2, and the
  // ']' standing where a value should be is byte 3.
  EXPECT_EQ(check("[1,]").error().message, "unexpected character (at byte 3)");
}

// The string checker looks at 64 bytes at a time: a byte that ends it must be found at every
// position of a block and across block ends.
TEST(JsonReaderTest, FindsEveryStopByteAtEveryPosition) {
  const std::pair<std::string_view, bool> stops[] = {
      {"\"", false}, {"\\\"", true}, {"\x01", false}, {"\x1f", false}, {"\x7f", true},
      {"\xc3\xa9", true}, {"\xc3", false}, {"\\u00e9", true}, {"\\q", false}, {" ", true},
  };
  // The stop lands at offsets 1 to 140, which covers more than two whole blocks.
  for (size_t at = 0; at < 140; ++at) {
    for (const auto& [stop, wellFormed] : stops) {
      const std::string text = "\"" + std::string(at, 'a') + std::string(stop) + "bc\"";
      EXPECT_EQ(check(text).ok(), wellFormed) << "stop " << int(stop[0]) << " at " << at;
    }
  }
}

// A string literal's inside: whether the checker takes it, the text it decodes to and the
// characters at its ends (what the helper looks at to pass a page's value on untrimmed).
TEST(JsonReaderTest, ChecksAndDecodesStringInsides) {
  struct Case {
    std::string_view body;
    // In the table {} makes this empty, meaning refused, while "" is a present, empty text. The
    // two must not be swapped.
    std::optional<std::string> text;  // nothing: refused
    char32_t first = 0, last = 0;
  };
  // Ends of 0 are expected both for the empty string and where the first character really is
  // U+0000, so 0 alone does not tell them apart. "\xef\xbf\xbd" "A" is written as two literals
  // because A is a hex digit and would otherwise be read as part of the \xbd escape.
  const Case cases[] = {
      {"", "", 0, 0},
      {"abc", "abc", 'a', 'c'},
      {R"(\"a\\b\/\n)", "\"a\\b/\n", '"', '\n'},
      {R"(\u0000x\u001f)", std::string("\0x\x1f", 3), 0, 0x1F},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", 0x1F600, 0x1F600},     // a pair is one character
      {"\xe2\x80\xa8 x \xc2\xa0", "\xe2\x80\xa8 x \xc2\xa0", 0x2028, 0xA0},  // raw U+2028, U+00A0
      {"0123456789abcdef\xc3\xa9", "0123456789abcdef\xc3\xa9", '0', 0xE9},  // past a word of eight
      {R"(a\\)", "a\\", 'a', '\\'},
      {R"(a\\u0041)", "a\\u0041", 'a', '1'},  // an escaped backslash, then plain text
      // A lone surrogate escape is well-formed; it stands for itself at the ends and decodes
      // to U+FFFD.
      {R"(\ud800)", "\xef\xbf\xbd", 0xD800, 0xD800},
      {R"(\udc00x)", "\xef\xbf\xbdx", 0xDC00, 'x'},
      {R"(\ud800\u0041)", "\xef\xbf\xbd" "A", 0xD800, 'A'},
      {R"(x\ude00)", "x\xef\xbf\xbd", 'x', 0xDE00},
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
    const std::string literal = "\"" + std::string(c.body) + "\"";
    const StringScan scan = scanString(literal, 0);
    // A successful scan is not enough: for the body a"b the scan succeeds with end 3, just past
    // the second quote, while the literal is 5 bytes long.
    const bool taken = scan.ok() && scan.end == literal.size();
    ASSERT_EQ(taken, c.text.has_value()) << c.body;
    // stringEnds may be given only a literal that scanString took, so refused cases stop here and
    // their first and last are never compared.
    if (!taken) continue;
    EXPECT_EQ(stringValue(literal), c.text) << c.body;
    const StringEnds ends = stringEnds(literal);
    EXPECT_EQ(ends.first, c.first) << c.body;
    EXPECT_EQ(ends.last, c.last) << c.body;
  }
}

// The byte-at-a-time reading of a string literal, as the grammar reads: the first fault in the
// order of the text decides.
StringScan referenceScan(std::string_view s, size_t quote) {
  size_t i = quote + 1;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {i + 1, nullptr};
    if (c < 0x20) return {i, "a string holds an unescaped control character"};
    if (c >= 0x80) {
      // A sequence that is not UTF-8 is reported at i, where this call started. A good one moves i
      // to the returned end, and the loop goes on from there.
      const size_t end = utf8::runEnd(s, i);
      if (end == std::string_view::npos) return {i, "a string holds bytes that are not UTF-8"};
      i = end;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    // Faults inside an escape are reported at its backslash, not at the byte that is wrong. A text
    // cut off outside an escape is reported at s.size() instead, by the last return.
    if (i + 1 >= s.size()) return {i, "the text ends inside a string"};
    const char e = s[i + 1];
    if (e == 'u') {
      for (size_t k = 2; k < 6; ++k) {
        if (i + k >= s.size()) return {i, "the text ends inside a string"};
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // from 0x80 on can have.
        if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) {
          return {i, "a \\u escape needs four hex digits"};
        }
      }
      i += 6;
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      i += 2;
    } else {
      return {i, "a string holds an unknown escape"};
    }
  }
  return {s.size(), "the text ends inside a string"};
}

// The checker works on blocks of 64 bytes with bit masks. Every short text over the bytes that
// matter, alone and placed across a block's end, must end or fail where the byte-at-a-time
// reading does, for the same reason.
TEST(JsonReaderTest, StringCheckerAgreesWithTheGrammarOnEveryShortText) {
  // Twelve bytes that between them reach the branches of referenceScan: plain characters,
  // backslash, quote, escape letters, hex digits, a control character and the two bytes of one
  // UTF-8 character, which also occur alone or in the wrong order. Lengths 0 to 5 give 271453
  // texts for each prefix, so another byte or a greater length makes the test much slower.
  const std::string alphabet = "a\\\"u0d8cn\x01\xc3\xa9";
  // With 61 plain bytes after the quote, the generated bytes fill offsets 62 to 66 and so cross a
  // block's end, whether blocks are counted from the quote or from the byte after it.
  for (const size_t prefix : {size_t{0}, size_t{61}}) {
    const std::string plain = "\"" + std::string(prefix, 'p');
    std::vector<size_t> digits;
    for (size_t length = 0; length <= 5; ++length) {
      digits.assign(length, 0);
      for (;;) {
        std::string text = plain;
        for (size_t d : digits) text += alphabet[d];
        // Alone, and followed by more text (a short string is first looked at 16 bytes at once).
        for (const std::string& t : {text, text + "pppppppppppppppp"}) {
          const StringScan scan = scanString(t, 0);
          const StringScan expected = referenceScan(t, 0);
          // The reasons are compared as text, not as pointers. The test of ok() has to come before
          // that, since building a string_view from a null `why` is undefined; once both scans are
          // known to have failed, both pointers are set.
          if (scan.end != expected.end || scan.ok() != expected.ok() ||
              (!scan.ok() && std::string_view(scan.why) != expected.why)) {
            FAIL() << t << ": " << scan.end << " " << (scan.why ? scan.why : "ok") << ", expected "
                   << expected.end << " " << (expected.why ? expected.why : "ok");
          }
        }
        // Counts up in base 12 with the lowest digit first: {11, 0} becomes {0, 1}. When the carry
        // runs past the last digit, all texts of this length have been made. For length 0 that
        // happens at once, after the single empty text.
        size_t k = 0;
        while (k < length && ++digits[k] == alphabet.size()) digits[k++] = 0;
        if (k == length) break;
      }
    }
  }
}

TEST(JsonReaderTest, FindsEachSpecialByteWhereverItFallsInABlock) {
  for (size_t k = 0; k < 140; k += 3) {
    const std::string plain(k, 'a');
    for (const char* bad : {"\"", "\x01", "\x7f\xff", "\\q"}) {
      const std::string literal = "\"" + plain + bad + plain + "\"";
      const StringScan scan = scanString(literal, 0);
      // Success alone would be no error for the bare quote, which closes the literal early; what
      // must not happen is a scan that reaches the literal's end.
      EXPECT_FALSE(scan.ok() && scan.end == literal.size()) << k << " " << bad;
    }
    EXPECT_EQ(stringValue("\"" + plain + "\\n" + plain + "\xc3\xa9\""), plain + "\n" + plain + "\xc3\xa9")
        << k;
    // A byte below 0x20 after a byte from 0x80 on, and a quote after a plain byte, both found.
    EXPECT_FALSE(scanString("\"" + plain + "\xc3\xa9\x1f\"", 0).ok());
    // The opening quote is at 0, '~' at k + 1 and the closing quote at k + 2, so the end is k + 3.
    // The second quote must be left alone: for k = 0 the text has 4 bytes and the end is 3.
    EXPECT_EQ(scanString("\"" + plain + "~\"\"", 0).end, k + 3);
  }
}

TEST(JsonReaderTest, ArrayReaderGivesElementsInOrder) {
  ArrayReader reader(R"( [ 1 , "x" ,{"a":[]}, [] ] )");
  Member m;
  std::vector<std::string> elements;
  while (reader.next(m)) {
    EXPECT_EQ(m.name, "");
    elements.emplace_back(m.value);
  }
  EXPECT_TRUE(reader.status().ok());
  EXPECT_EQ(elements, (std::vector<std::string>{"1", R"("x")", R"({"a":[]})", "[]"}));
  // Some of these hold a good element before the fault, and in "[] 1" the container itself is
  // complete, so the reader is drained before its status is asked for.
  for (std::string_view text : {"{}", "[1,]", "[1 2]", "[1", "[] 1", ""}) {
    ArrayReader bad(text);
    while (bad.next(m)) {
    }
    EXPECT_FALSE(bad.status().ok()) << text;
  }
}

TEST(JsonReaderTest, ObjectReaderGivesMembersInOrderWithTheirExactText) {
  const std::string text =
      R"( { "b" : 0.15838287025480557 , "a\u0041":[1, "x"], "" : {"k":1e400} ,"b":-0 } )";
  ObjectReader reader(text);
  Member m;
  std::vector<std::pair<std::string, std::string>> members;
  while (reader.next(m)) members.emplace_back(m.name, m.value);
  EXPECT_TRUE(reader.status().ok());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"b", "0.15838287025480557"}, {"aA", R"([1, "x"])"}, {"", R"({"k":1e400})"}, {"b", "-0"}};
  EXPECT_EQ(members, expected);
}

TEST(JsonReaderTest, ObjectReaderStopsAtTheFirstFaultAfterTheMembersBefore) {
  // In each text the first member is whole, so it must be handed out before the fault is found. A
  // caller can therefore already hold members of a text that turns out to be malformed.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"cmdId":"c1","value":[1,})", "unexpected character"},
      {R"({"cmdId":"c1","value":"\ud800)", "the text ends inside a string"},
      {R"({"cmdId":"c1"} x)", "there is more text after the object"},
      {R"({"cmdId":"c1" "x":1})", "unexpected character"},
      {R"({"cmdId":"c1",)", "the text ends inside an object"},
      {R"({"cmdId":"c1")", "the text ends inside an object"},
  };
  for (const auto& [text, why] : cases) {
    ObjectReader reader(text);
    Member m;
    ASSERT_TRUE(reader.next(m)) << text;
    EXPECT_EQ(m.name, "cmdId");
    EXPECT_EQ(m.value, "\"c1\"");
    EXPECT_FALSE(reader.next(m)) << text;
    ASSERT_FALSE(reader.status().ok()) << text;
    EXPECT_EQ(whyOf(reader.status()), why) << text;
    // After a fault the reader stays stopped: a further call gives false again rather than
    // resuming behind the fault.
    EXPECT_FALSE(reader.next(m)) << text;
  }
  for (std::string_view text : {"[]", "", "\"x\"", "{"}) {
    ObjectReader reader(text);
    Member m;
    EXPECT_FALSE(reader.next(m)) << text;
    EXPECT_FALSE(reader.status().ok()) << text;
  }
}

// Text that a reader before this one has checked for UTF-8 (a WebSocket text message) skips
// only that check: every fault of the JSON itself is still found, before and after long runs of
// multi-byte characters, and the members read are the same.
TEST(JsonReaderTest, ObjectReaderOfKnownValidTextChecksAllButUTF8) {
  // 70 two-byte characters make 140 bytes, so the faults placed after them lie beyond two full
  // blocks of non-ASCII text.
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\xc3\xa9";
  const std::pair<std::string, std::string_view> faults[] = {
      {R"({"value":")" + accents + "\n\"}", "a string holds an unescaped control character"},
      {R"({"value":")" + accents + R"(\q"})", "a string holds an unknown escape"},
      {R"({"value":")" + accents + R"(\u12"})", "a \\u escape needs four hex digits"},
      {R"({"value":")" + accents, "the text ends inside a string"},
      {R"({"value":")" + accents + R"(" 1})", "unexpected character"},
      {R"({"value":[1,]})", "unexpected character"},
  };
  for (const auto& [text, why] : faults) {
    for (utf8::Known known : {utf8::Known::unchecked, utf8::Known::valid}) {
      ObjectReader reader(text, kMaxDepth, known);
      Member m;
      while (reader.next(m)) {
      }
      ASSERT_FALSE(reader.status().ok()) << text;
      EXPECT_EQ(whyOf(reader.status()), why) << text;
    }
  }
  const std::string good = R"({"a":")" + accents + R"(\"","b":[1,{"c":null}]})";
  ObjectReader checked(good);
  ObjectReader trusted(good, kMaxDepth, utf8::Known::valid);
  Member m1, m2;
  // Both readers go in step through the same text, so a difference shows at the member where it
  // arises.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(checked.next(m1));
    ASSERT_TRUE(trusted.next(m2));
    EXPECT_EQ(m1.name, m2.name);
    EXPECT_EQ(m1.value, m2.value);
  }
  EXPECT_FALSE(checked.next(m1));
  EXPECT_FALSE(trusted.next(m2));
  EXPECT_TRUE(checked.status().ok());
  EXPECT_TRUE(trusted.status().ok());
}

TEST(JsonReaderTest, StringValueDecodesEscapesAndReplacesLoneSurrogates) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u4E2D")", "\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00\ud800x")", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
  };
  for (const auto& [token, text] : cases) {
    EXPECT_EQ(stringValue(token), std::string(text)) << token;
  }
  // Kept out of the table because a string_view made from a literal would end at the NUL and
  // expect an empty string.
  EXPECT_EQ(stringValue(R"("\u0000")"), std::string(1, '\0'));
  // A lone quote cannot serve as both the opening and the closing one, and in `"\"` the last quote
  // is escaped, so neither is a string.
  for (std::string_view token : {"1", "null", "\"", R"("\")", R"("\u12")", R"("\q")"}) {
    EXPECT_FALSE(stringValue(token)) << token;
  }
}

TEST(JsonReaderTest, IntegerPartComesFromTheDigits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 9223372036854775806.9 must give kMax - 1; read as a double it would round to 2^63 and saturate
  // instead. Exponents too long for an int64 must still saturate or give 0 according to their
  // sign, and a zero stays 0 under any exponent. Digits may also cross the point: 0.00015e7 is
  // 1500 and 15000e-1 is 1500.
  const std::pair<std::string_view, int64_t> cases[] = {
      {"0", 0},           {"-0", 0},           {"0e619", 0},          {"0.0e-5", 0},
      {"1e-400", 0},      {"-1e-400", 0},      {"0.999", 0},          {"-7.9", -7},
      {"1500", 1500},     {"1.5e3", 1500},     {"15000e-1", 1500},    {"0.00015e7", 1500},
      {"1e400", kMax},    {"-1e400", kMin},    {"1e99999999999999999999", kMax},
      {"1e-99999999999999999999", 0},          {"9223372036854775807", kMax},
      {"9223372036854775806.9", kMax - 1},     {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},          {"-9223372036854775807", kMin + 1},
      {"-9223372036854775809", kMin},          {"18446744073709551615", kMax},
      {"123456789012345678901234567890", kMax},
      {"0.000000000000000000000000000001e30", 1},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(integerPart(token), expected) << token;
  }
  // The token has to be a number from end to end: "00" and "1 " begin with one but have a byte
  // left over.
  for (std::string_view token : {"00", "", "-", "1.", "\"1\"", "true", "1e", "1 "}) {
    EXPECT_FALSE(integerPart(token)) << token;
  }
}

// Cross-check with Boost.JSON on texts both read: the same members and the same meaning.
TEST(JsonReaderTest, AgreesWithBoostJsonOnWhatBothRead) {
  // No object here repeats a name among its own members. Boost.JSON keeps one entry per name while
  // the reader gives each occurrence, so a repeated top-level name would make the counts differ.
  const std::string_view texts[] = {
      R"({"a":[1,2.5,-3e-2,{"b":null}],"c":"\u00e9\n","d":true})",
      R"({"nested":{"x":{"y":[[],[{}]]}},"s":"\"\\"})",
  };
  for (std::string_view text : texts) {
    const boost::json::object expected = boost::json::parse(text).as_object();
    ObjectReader reader(text);
    Member m;
    size_t count = 0;
    while (reader.next(m)) {
      ++count;
      // Parsing the member's text again compares meaning, not spelling. A name that was decoded
      // wrongly makes at() throw, which fails the test.
      EXPECT_EQ(boost::json::parse(m.value), expected.at(m.name)) << m.name;
    }
    EXPECT_TRUE(reader.status().ok());
    EXPECT_EQ(count, expected.size());
  }
}

}  // namespace
}  // namespace nimbrel::json
