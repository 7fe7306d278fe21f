// Splits a byte stream into lines, holding at most a bounded amount of any one line.
//
// A line longer than the bound is not kept: only its first kHeadBytes are (enough to find the id
// of a request), the rest is dropped as it arrives, and the line is handed on marked overlong.
// Memory held for a long line is given back once the line is done. One reader thread.
#ifndef NIMBREL_MCPKIT_LINE_SPLITTER_H_
#define NIMBREL_MCPKIT_LINE_SPLITTER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel {

class LineSplitter {
 public:
  // How much of an overlong line is kept.
  static constexpr size_t kHeadBytes = 4096;

  // A line without its line feed (and without a carriage return before it). When `overlong`,
  // `text` is only the line's first bytes.
  struct Line {
    std::string_view text;
    bool overlong = false;
  };
  using Sink = std::function<void(const Line&)>;

  explicit LineSplitter(size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // Takes the next bytes of the stream and hands each line they complete to `sink`, in order.
  // Only the new bytes are searched, so a long line costs no more than its length.
  void feed(std::string_view bytes, const Sink& sink);
  // The stream ended: hands on a last line that had no line feed, if any bytes of it came.
  void finish(const Sink& sink);

 private:
  // Adds `piece` (part of the current line) to what is held, within the bound.
  void hold(std::string_view piece);
  void emit(const Sink& sink, std::string_view text);

  const size_t maxLineBytes_;
  std::string pending_;     // the current line so far (its head only, once overlong)
  size_t pendingBytes_ = 0;  // bytes of the current line seen so far
  bool overlong_ = false;
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_LINE_SPLITTER_H_
