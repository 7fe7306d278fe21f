#include "mcpkit/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel {
namespace {

// Feeds `chunks` to a splitter bounded at `limit` and returns the lines, overlong ones as
// "!" followed by the head that was kept.
std::vector<std::string> split(size_t limit, const std::vector<std::string>& chunks) {
  LineSplitter splitter(limit);
  std::vector<std::string> lines;
  const LineSplitter::Sink sink = [&](const LineSplitter::Line& line) {
    lines.push_back((line.overlong ? "!" : "") + std::string(line.text));
  };
  for (const std::string& chunk : chunks) splitter.feed(chunk, sink);
  splitter.finish(sink);
  return lines;
}

TEST(LineSplitterTest, SplitsLinesAcrossReadsWithinTheBound) {
  using Lines = std::vector<std::string>;
  const struct {
    size_t limit;
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {10, {"a\nb\n"}, {"a", "b"}},
      {10, {"ab", "c\r", "\nd"}, {"abc", "d"}},  // CR LF; a last line without a feed
      {10, {"\n\n"}, {"", ""}},
      {3, {"abc\nabcd\nxy\n"}, {"abc", "!abcd", "xy"}},  // at the bound, past it, and after
      {3, {"ab", "cd", "ef\nok"}, {"!abcdef", "ok"}},   // grows past the bound across reads
      {3, {"abcd\r\n"}, {"!abcd\r"}},                  // the head is kept as it came
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.limit, c.chunks), c.lines) << testing::PrintToString(c.chunks);
  }
}

TEST(LineSplitterTest, KeepsOnlyTheHeadOfAnOverlongLine) {
  const std::string head(LineSplitter::kHeadBytes, 'h');
  std::vector<std::string> chunks = {head.substr(0, 100), head.substr(100)};
  for (int i = 0; i < 64; ++i) chunks.push_back(std::string(1 << 16, 'x'));
  chunks.push_back("tail\nnext\n");
  const auto lines = split(1 << 20, chunks);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "!" + head);
  EXPECT_EQ(lines[1], "next");
}

}  // namespace
}  // namespace nimbrel
