// Exact JSON reading, shared by the application and the helper: checks text for well-formedness
// and hands out the text of values as they were written, without converting numbers or
// re-printing anything.
//
// A value read this way travels as the page or the helper wrote it: doubles keep every bit,
// integers any length, strings their escapes. Checks are RFC 8259 exactly, plus well-formed UTF-8
// and a nesting ceiling. One rule for a \u escape of a lone surrogate, wherever it is read: the
// grammar allows it (JSON.stringify writes one for a lone surrogate in a JavaScript string), so
// checking takes it and text passed on keeps it as written; decoding a string into UTF-8, which
// cannot hold a surrogate, writes U+FFFD in its place.
// Pure functions over the caller's text; nothing is allocated except for decoded strings and
// nesting beyond a few levels.
#ifndef NIMBREL_PROTOCOL_JSON_READER_H_
#define NIMBREL_PROTOCOL_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol_error.h"
#include "protocol/utf8.h"

namespace nimbrel::json {

// Deepest nesting of arrays and objects accepted in a value: far beyond what pages send, and a
// bound on the memory a hostile text can make the reader use.
constexpr size_t kMaxDepth = 10000;

// A text that could not be read fails with malformedRequest and a message a person reads: what
// was wrong and the byte offset where reading stopped ("the text ends inside a string (at byte
// 12)").

// Checks that `text` is exactly one JSON value, optionally surrounded by whitespace, with
// arrays and objects nested at most `maxDepth` deep.
Status check(std::string_view text, size_t maxDepth = kMaxDepth);

// A string literal checked from its opening quote: where it ends (just past its closing quote),
// or why it is not well-formed and the offset where that was found.
struct StringScan {
  size_t end = 0;             // after a failure: the offset of the fault
  const char* why = nullptr;  // nothing when the literal is well-formed
  bool ok() const { return why == nullptr; }
};

// Checks the string literal whose opening quote is text[quote]. This is the one string checker
// of both programs; it looks at 64 bytes at a time, so a value of megabytes with an escape every
// few bytes costs no branch per escape. Text `known` to be valid UTF-8 is not checked again.
StringScan scanString(std::string_view text, size_t quote,
                      utf8::Known known = utf8::Known::unchecked);

// The first and last characters a string literal stands for; both 0 for an empty string. A pair
// of surrogate escapes is one character; a lone surrogate escape stands for itself.
struct StringEnds {
  char32_t first = 0;
  char32_t last = 0;
};

// The ends of `literal`, a string literal (quotes included) that scanString took.
StringEnds stringEnds(std::string_view literal);

// The decoded content of a string value as read by check() or ObjectReader (quotes included).
// Escaped lone surrogates become U+FFFD. Nothing when `token` is not a string.
std::optional<std::string> stringValue(std::string_view token);

// Whether `c` is whitespace that JSON allows between tokens: space, tab, line feed, carriage
// return.
inline bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The end of the run of such whitespace that starts at text[pos]; pos itself when there is none.
size_t spaceEnd(std::string_view text, size_t pos);

// The end of the number that starts at text[pos] (its longest well-formed prefix per RFC 8259),
// or npos when no number starts there.
size_t numberEnd(std::string_view text, size_t pos);

// The integer part of a number value, toward zero, saturated to the int64 range, computed from
// its digits (no rounding through doubles: 1e400 saturates, 0e619 and 1e-400 are 0, -0 is 0).
// Nothing when `token` is not a number.
std::optional<int64_t> integerPart(std::string_view token);

// One item of an array or object: the decoded name (empty for an array element) and the exact
// text of its value (no whitespace around it), a view into the text being read.
struct Member {
  std::string name;
  std::string_view value;
};

// Reads a JSON object or array one item at a time, checking every item's value whole as it goes.
// Each value may nest `maxDepth` deep below the container itself; text `known` to be valid UTF-8
// has its structure checked, not its UTF-8 again.
//
//   ObjectReader reader(text);
//   json::Member m;
//   while (reader.next(m)) { ... }
//   if (!reader.status().ok()) { ... the text is not one well-formed object ... }
class ContainerReader {
 public:
  // The next item, in the order written. False at the end of the container or at the first
  // fault; then status() tells which. `text` must stay alive while the item is used.
  bool next(Member& member);

  // Why reading stopped early, once next() has returned false; ok when the text was one
  // well-formed container (and only whitespace after it).
  const Status& status() const { return status_; }

 protected:
  ContainerReader(std::string_view text, size_t maxDepth, bool object, utf8::Known known)
      : text_(text), maxDepth_(maxDepth), object_(object), known_(known) {}

 private:
  bool fail(std::string why, size_t offset);

  std::string_view text_;
  size_t pos_ = 0;
  size_t maxDepth_;
  bool object_;  // members have names; '{' and '}' instead of '[' and ']'
  utf8::Known known_;
  bool started_ = false;
  bool done_ = false;
  Status status_;
};

// The members of one JSON object, names decoded.
class ObjectReader : public ContainerReader {
 public:
  explicit ObjectReader(std::string_view text, size_t maxDepth = kMaxDepth,
                        utf8::Known known = utf8::Known::unchecked)
      : ContainerReader(text, maxDepth, true, known) {}
};

// The elements of one JSON array; each Member's name is empty.
class ArrayReader : public ContainerReader {
 public:
  explicit ArrayReader(std::string_view text, size_t maxDepth = kMaxDepth,
                       utf8::Known known = utf8::Known::unchecked)
      : ContainerReader(text, maxDepth, false, known) {}
};

}  // namespace nimbrel::json

#endif  // NIMBREL_PROTOCOL_JSON_READER_H_
