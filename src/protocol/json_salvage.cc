#include "protocol/json_salvage.h"

#include <optional>
#include <string>

#include "protocol/json_reader.h"

namespace nimbrel::json {

namespace {

// A cursor over a text that may be broken anywhere.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skipSpace() { i_ = spaceEnd(s_, i_); }
  bool take(char c) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // The inside of the string literal that starts here; nothing when it never closes.
  std::optional<std::string_view> stringBody() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    const size_t begin = ++i_;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    if (i_ >= s_.size()) return std::nullopt;
    return s_.substr(begin, i_++ - begin);
  }
  // Skips one value of any kind, containers to any depth; false when the text ends first.
  bool skipValue() {
    skipSpace();
    size_t depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        if (!stringBody()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;  // the end of the enclosing object
        --depth;
        ++i_;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++i_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) return true;
    }
    return depth == 0;
  }
  // The bytes of a bare token (number or literal) up to the next separator.
  std::string_view token() {
    skipSpace();
    const size_t begin = i_;
    while (i_ < s_.size() && !isSpace(static_cast<unsigned char>(s_[i_])) &&
           s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') {
      ++i_;
    }
    return s_.substr(begin, i_ - begin);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The text a string literal's inside stands for, read by the one string reader; nothing when
// the literal is not well-formed.
std::optional<std::string> literalText(std::string_view body) {
  const std::string literal = "\"" + std::string(body) + "\"";
  const StringScan scan = scanString(literal, 0);
  if (!scan.ok() || scan.end != literal.size()) return std::nullopt;
  return stringValue(literal);
}

}  // namespace

std::optional<std::string_view> salvageMember(std::string_view text, std::string_view name) {
  Scanner scan(text);
  if (!scan.take('{')) return std::nullopt;
  std::optional<std::string_view> found;
  for (;;) {
    scan.skipSpace();
    if (scan.atEnd() || scan.peek() == '}') return found;
    std::optional<std::string_view> member = scan.stringBody();
    if (!member || !scan.take(':')) return found;
    if (member->find('\\') == std::string_view::npos ? *member == name
                                                      : literalText(*member) == name) {
      scan.skipSpace();
      if (!scan.atEnd() && scan.peek() == '"') {
        std::optional<std::string_view> body = scan.stringBody();
        if (!body) return found;
        const std::string_view literal(body->data() - 1, body->size() + 2);
        found = literalText(*body) ? std::optional(literal) : std::nullopt;
      } else if (!scan.atEnd() && (scan.peek() == '{' || scan.peek() == '[')) {
        found.reset();
        if (!scan.skipValue()) return found;
      } else {
        // A member cut off before its value has none.
        const std::string_view token = scan.token();
        found = token.empty() ? std::nullopt : std::optional(token);
      }
    } else if (!scan.skipValue()) {
      return found;
    }
    if (!scan.take(',')) return found;
  }
}

}  // namespace nimbrel::json
