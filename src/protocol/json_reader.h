// Exact JSON reading: checks text for well-formedness and hands out the text of values as they
// were written, without converting numbers or re-printing anything.
//
// A value read this way travels as the page or the helper wrote it: doubles keep every bit,
// integers any length, strings their escapes (lone surrogate escapes included, which RFC 8259's
// grammar allows). Checks are RFC 8259 exactly, plus well-formed UTF-8 and a nesting ceiling.
// Pure functions over the caller's text; nothing is allocated except for decoded strings and
// nesting beyond a few levels.
#ifndef NIMBREL_PROTOCOL_JSON_READER_H_
#define NIMBREL_PROTOCOL_JSON_READER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::json {

// Deepest nesting of arrays and objects accepted in a value: far beyond what pages send, and a
// bound on the memory a hostile text can make the reader use.
constexpr size_t kMaxDepth = 10000;

// Why a text could not be read, for messages a person reads ("the text ends inside a string").
struct ReadFailure {
  std::string why;
  size_t offset = 0;  // byte offset where reading stopped
};

// Checks that `text` is exactly one JSON value, optionally surrounded by whitespace, with
// arrays and objects nested at most `maxDepth` deep. Nothing when it is.
std::optional<ReadFailure> check(std::string_view text, size_t maxDepth = kMaxDepth);

// One member of an object: its decoded name and the exact text of its value (no whitespace
// around it). Views into the text being read, except the name.
struct Member {
  std::string name;
  std::string_view value;
};

// Reads a JSON object one member at a time, checking every member's value whole as it goes.
// Each value may nest `maxDepth` deep below the object itself.
//
//   ObjectReader reader(text);
//   json::Member m;
//   while (reader.next(m)) { ... }
//   if (reader.failure()) { ... the text is not one well-formed object ... }
class ObjectReader {
 public:
  explicit ObjectReader(std::string_view text, size_t maxDepth = kMaxDepth);

  // The next member, in the order written. False at the end of the object or at the first
  // fault; then failure() tells which. `text` must stay alive while the member is used.
  bool next(Member& member);

  // Why reading stopped early, once next() has returned false; nothing when the text was one
  // well-formed object (and only whitespace after it).
  const std::optional<ReadFailure>& failure() const { return failure_; }

 private:
  bool fail(std::string why);

  std::string_view text_;
  size_t pos_ = 0;
  size_t maxDepth_;
  bool started_ = false;
  bool done_ = false;
  std::optional<ReadFailure> failure_;
};

// The decoded content of a string value as read by check() or ObjectReader (quotes included).
// Escaped lone surrogates, which UTF-8 cannot hold, become U+FFFD. Nothing when `token` is not
// a string.
std::optional<std::string> stringValue(std::string_view token);

// The integer part of a number value, toward zero, saturated to the int64 range, computed from
// its digits (no rounding through doubles: 1e400 saturates, 0e619 and 1e-400 are 0, -0 is 0).
// Nothing when `token` is not a number.
std::optional<int64_t> integerPart(std::string_view token);

}  // namespace nimbrel::json

#endif  // NIMBREL_PROTOCOL_JSON_READER_H_
