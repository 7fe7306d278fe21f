#include "protocol/utf8.h"

#include <gtest/gtest.h>

namespace nimbrel::utf8 {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(UTF8Test, RepairReplacesEachMaximalBadSequenceOnce) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                                 // cut short at the end
      {"\xE2\x82", R},                             // one replacement for the cut sequence
      {"\xE2\x82" "A", R + "A"},                   // the byte that breaks it is kept
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                         // overlong: C0 never starts a character
      {"\xE0\x80\xAF", R + R + R},                 // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                 // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
      {"\x80\x80", R + R},                         // stray continuation bytes
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(repair(row.in), row.out) << testing::PrintToString(row.in);
    EXPECT_TRUE(isValid(repair(row.in)));
    EXPECT_EQ(isValid(row.in), row.in == row.out) << testing::PrintToString(row.in);
  }
}

// Truncated, overlong, surrogate and out-of-range sequences, and the edges of each length.
TEST(UTF8Test, ChecksEveryKindOfSequence) {
  for (std::string_view bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff",
                               "\xe0\x80\xaf", "\xf0\x8f\xbf\xbf", "\x80", "\xe4\xb8", "\xf5\x80\x80\x80",
                               "\xc3\xa9\xe4\xb8"}) {
    EXPECT_FALSE(isValid(bad)) << testing::PrintToString(bad);
    EXPECT_EQ(runEnd(bad, 0), std::string_view::npos) << testing::PrintToString(bad);
  }
  for (std::string_view good : {"\xc2\x80", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                                "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xdf\xbf\xef\xbf\xbf"}) {
    EXPECT_TRUE(isValid(good)) << testing::PrintToString(good);
    EXPECT_EQ(runEnd(good, 0), good.size()) << testing::PrintToString(good);
  }
}

// A cut never splits a well-formed character; bytes that form none are cut where they fall.
TEST(UTF8Test, PrefixCutsOnlyBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  const struct {
    std::string text;
    size_t maxBytes;
    std::string kept;
  } rows[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {"a" + euro + "b", 2, "a"},
      {face + face, 7, face},
      {face + face, 5, face},
      {face, 3, ""},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},   // stray continuation bytes
      {"a\xE2\x82" "bc", 2, "a\xE2"},              // a lead byte cut short already
      {"a\xED\xA0\x80", 3, "a\xED\xA0"},           // a surrogate is no character
  };
  for (const auto& row : rows) {
    EXPECT_EQ(prefix(row.text, row.maxBytes), row.kept)
        << testing::PrintToString(row.text) << " at " << row.maxBytes;
  }
}

// Reading back from a text's end lands on the first byte of its last character, and never
// before the floor it is given, whatever the bytes before it are.
TEST(UTF8Test, LastStartStepsBackToACharactersFirstByte) {
  const std::string euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  const struct {
    std::string text;
    size_t end;
    size_t from;
    size_t start;
  } rows[] = {
      {"abc", 3, 0, 2},
      {"a" + euro, 4, 0, 1},
      {euro + face, 7, 0, 3},
      {euro + face, 3, 0, 0},
      {"\x80\x80\x80", 3, 0, 0},  // only continuation bytes: down to the floor
      {"a" + face, 5, 3, 3},      // the floor holds inside a character
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lastStart(row.text, row.end, row.from), row.start)
        << testing::PrintToString(row.text) << " from " << row.end;
  }
}

// Decoding and writing a code point are each other's inverse at the edges of every length;
// a malformed sequence decodes to length 0.
TEST(UTF8Test, DecodesWhatItWrites) {
  for (char32_t cp : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu,
                      0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    std::string text;
    append(text, cp);
    const Decoded d = decode(text + "x", 0);
    EXPECT_EQ(d.codePoint, cp) << static_cast<uint32_t>(cp);
    EXPECT_EQ(d.length, text.size()) << static_cast<uint32_t>(cp);
    EXPECT_TRUE(isValid(text)) << static_cast<uint32_t>(cp);
  }
  for (std::string_view bad : {"\x80", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\x80"}) {
    EXPECT_EQ(decode(bad, 0).length, 0u) << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace nimbrel::utf8
