#include "mcpkit/json_scan.h"

#include "protocol/json_reader.h"

namespace nimbrel::JSONScan {

namespace {

// A cursor over a text that may be broken anywhere.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skipSpace() { i_ = json::spaceEnd(s_, i_); }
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
    while (i_ < s_.size() && !json::isSpace(static_cast<unsigned char>(s_[i_])) &&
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
std::optional<std::string> stringText(std::string_view body) {
  const std::string literal = "\"" + std::string(body) + "\"";
  const json::StringScan scan = json::scanString(literal, 0);
  if (!scan.ok() || scan.end != literal.size()) return std::nullopt;
  return json::stringValue(literal);
}

}  // namespace

std::optional<JSONValue> topLevelId(std::string_view text) {
  Scanner scan(text);
  if (!scan.take('{')) return std::nullopt;
  std::optional<JSONValue> id;
  for (;;) {
    scan.skipSpace();
    if (scan.atEnd() || scan.peek() == '}') return id;
    std::optional<std::string_view> name = scan.stringBody();
    if (!name || !scan.take(':')) return id;
    std::optional<std::string> decoded =
        name->find('\\') == std::string_view::npos ? std::string(*name) : stringText(*name);
    if (decoded == "id") {
      scan.skipSpace();
      if (!scan.atEnd() && scan.peek() == '"') {
        std::optional<std::string_view> body = scan.stringBody();
        if (!body) return id;
        std::optional<std::string> value = stringText(*body);
        id = value ? std::optional<JSONValue>(JSONValue(std::move(*value))) : std::nullopt;
      } else if (!scan.atEnd() && (scan.peek() == '{' || scan.peek() == '[')) {
        id.reset();
        if (!scan.skipValue()) return id;
      } else {
        id = JSONValue::number(scan.token());
      }
    } else if (!scan.skipValue()) {
      return id;
    }
    if (!scan.take(',')) return id;
  }
}

}  // namespace nimbrel::JSONScan
