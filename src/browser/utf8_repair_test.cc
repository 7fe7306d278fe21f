#include "browser/utf8_repair.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(UTF8RepairTest, ReplacesEachMaximalBadSequenceOnce) {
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
    EXPECT_EQ(repairUTF8(row.in), row.out) << testing::PrintToString(row.in);
    EXPECT_TRUE(isValidUTF8(repairUTF8(row.in)));
    EXPECT_EQ(isValidUTF8(row.in), row.in == row.out) << testing::PrintToString(row.in);
  }
}

}  // namespace
}  // namespace nimbrel
