#include "protocol/json_reader.h"

#include <cstdint>
#include <algorithm>
#include <limits>

#include "protocol/json_text.h"

namespace nimbrel::json {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Walks JSON text from a position, checking as it goes. `pos` is where it stopped; after a
// failure, `why` says what was wrong there.
class Scanner {
 public:
  Scanner(std::string_view text, size_t pos)
      : s_(text), b_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()),
        pos(pos) {}

  void skipSpace() {
    while (pos < n_ && isSpace(b_[pos])) ++pos;
  }

  bool fail(std::string reason) {
    why = std::move(reason);
    return false;
  }

  bool atEnd() const { return pos >= n_; }
  unsigned char peek() const { return b_[pos]; }

  // One string, from its opening quote (at pos) to after its closing quote.
  bool string() {
    ++pos;
    for (;;) {
      pos = plainRunEnd(s_, pos);
      if (pos >= n_) return fail("the text ends inside a string");
      const unsigned char c = b_[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c == '\\') {
        if (pos + 1 >= n_) return fail("the text ends inside a string");
        switch (b_[pos + 1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            pos += 2;
            break;
          case 'u':
            for (size_t k = 2; k < 6; ++k) {
              if (pos + k >= n_) return fail("the text ends inside a string");
              if (hexDigit(b_[pos + k]) < 0) return fail("a \\u escape needs four hex digits");
            }
            pos += 6;
            break;
          default: return fail("a string holds an unknown escape");
        }
        continue;
      }
      if (c < 0x20) return fail("a string holds an unescaped control character");
      const size_t end = utf8RunEnd(s_, pos);
      if (end == std::string_view::npos) return fail("a string holds bytes that are not UTF-8");
      pos = end;
    }
  }

  // One number, from its first character (at pos) to after its last digit.
  bool number() {
    size_t i = pos;
    if (i < n_ && b_[i] == '-') ++i;
    if (i < n_ && b_[i] == '0') {
      ++i;
    } else if (i < n_ && isDigit(b_[i])) {
      while (i < n_ && isDigit(b_[i])) ++i;
    } else {
      return fail("a number is malformed");
    }
    if (i < n_ && b_[i] == '.') {
      ++i;
      if (i >= n_ || !isDigit(b_[i])) return fail("a number is malformed");
      while (i < n_ && isDigit(b_[i])) ++i;
    }
    if (i < n_ && (b_[i] | 0x20) == 'e') {
      ++i;
      if (i < n_ && (b_[i] == '+' || b_[i] == '-')) ++i;
      if (i >= n_ || !isDigit(b_[i])) return fail("a number is malformed");
      while (i < n_ && isDigit(b_[i])) ++i;
    }
    pos = i;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos, word.size()) != word) return fail("unexpected character");
    pos += word.size();
    return true;
  }

  // A quoted member name and its colon, from pos (whitespace already skipped). `nameEnd` is
  // where the name's closing quote ends.
  bool memberName(size_t& nameEnd) {
    if (atEnd()) return fail("the text ends inside an object");
    if (peek() != '"') return fail("an object member has no quoted name");
    if (!string()) return false;
    nameEnd = pos;
    skipSpace();
    if (atEnd()) return fail("the text ends inside an object");
    if (peek() != ':') return fail("an object member's name is not followed by a colon");
    ++pos;
    return true;
  }

  // One whole value from pos (whitespace before it is skipped), nesting at most `maxDepth`
  // deep. Iterative, so that deep nesting costs memory for a byte a level, not stack frames.
  bool value(size_t maxDepth) {
    std::string open;  // '{' or '[' for each container around the current value, innermost last
    size_t nameEnd;
    for (;;) {
      skipSpace();
      if (atEnd()) return fail("the text ends where a value should be");
      const unsigned char c = peek();
      switch (c) {
        case '{':
        case '[':
          if (open.size() >= maxDepth) {
            return fail("it nests arrays and objects deeper than " + std::to_string(maxDepth) +
                        " levels");
          }
          ++pos;
          skipSpace();
          if (!atEnd() && peek() == (c == '{' ? '}' : ']')) {
            ++pos;  // an empty container is a whole value
            break;
          }
          open.push_back(static_cast<char>(c));
          if (c == '{' && !memberName(nameEnd)) return false;
          continue;
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (c != '-' && !isDigit(c)) return fail("unexpected character");
          if (!number()) return false;
      }
      // A value is complete: close the containers that end here, up to the next sibling.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (atEnd()) return fail("the text ends inside an array or object");
        const char close = open.back() == '{' ? '}' : ']';
        if (peek() == close) {
          ++pos;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return fail("unexpected character");
        ++pos;
        if (open.back() == '{') {
          skipSpace();
          if (!memberName(nameEnd)) return false;
        }
        break;
      }
    }
  }

 private:
  std::string_view s_;
  const unsigned char* b_;
  size_t n_;

 public:
  size_t pos;
  std::string why;
};

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code unit of the four hex digits at s[i], or -1.
int32_t hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hexDigit(static_cast<unsigned char>(s[i + k]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::optional<ReadFailure> check(std::string_view text, size_t maxDepth) {
  Scanner scanner(text, 0);
  if (!scanner.value(maxDepth)) return ReadFailure{scanner.why, scanner.pos};
  scanner.skipSpace();
  if (!scanner.atEnd()) return ReadFailure{"there is more text after the value", scanner.pos};
  return std::nullopt;
}

ObjectReader::ObjectReader(std::string_view text, size_t maxDepth)
    : text_(text), maxDepth_(maxDepth) {}

bool ObjectReader::fail(std::string why) {
  failure_ = ReadFailure{std::move(why), pos_};
  done_ = true;
  return false;
}

bool ObjectReader::next(Member& member) {
  if (done_) return false;
  Scanner scanner(text_, pos_);
  const auto stop = [&](std::string why) {
    pos_ = scanner.pos;
    return fail(std::move(why));
  };
  scanner.skipSpace();
  if (!started_) {
    started_ = true;
    if (scanner.atEnd() || scanner.peek() != '{') return stop("it is not a JSON object");
    ++scanner.pos;
    scanner.skipSpace();
    if (!scanner.atEnd() && scanner.peek() == '}') ++scanner.pos;
  } else if (scanner.atEnd()) {
    return stop("the text ends inside an object");
  } else if (scanner.peek() == ',') {
    ++scanner.pos;
    scanner.skipSpace();
  } else if (scanner.peek() == '}') {
    ++scanner.pos;
  } else {
    return stop("unexpected character");
  }
  if (text_[scanner.pos - 1] == '}') {
    // The object has ended; only whitespace may follow.
    scanner.skipSpace();
    if (!scanner.atEnd()) return stop("there is more text after the object");
    pos_ = scanner.pos;
    done_ = true;
    return false;
  }

  const size_t nameStart = scanner.pos;
  size_t nameEnd = nameStart;
  if (!scanner.memberName(nameEnd)) return stop(scanner.why);
  scanner.skipSpace();
  const size_t valueStart = scanner.pos;
  if (!scanner.value(maxDepth_)) return stop(scanner.why);

  const std::string_view name = text_.substr(nameStart + 1, nameEnd - nameStart - 2);
  if (name.find('\\') == std::string_view::npos) {
    member.name.assign(name);
  } else {
    member.name = *stringValue(text_.substr(nameStart, nameEnd - nameStart));
  }
  member.value = text_.substr(valueStart, scanner.pos - valueStart);
  pos_ = scanner.pos;
  return true;
}

std::optional<std::string> stringValue(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  const std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const size_t escape = body.find('\\', i);
    if (escape == std::string_view::npos) {
      out.append(body, i);
      break;
    }
    out.append(body, i, escape - i);
    if (escape + 1 >= body.size()) return std::nullopt;
    i = escape + 2;
    switch (body[escape + 1]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t unit = hex4(body, i);
        if (unit < 0) return std::nullopt;
        i += 4;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < body.size() && body[i] == '\\' &&
            body[i + 1] == 'u') {
          const int32_t low = hex4(body, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
        appendUTF8(out, cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

std::optional<int64_t> integerPart(std::string_view token) {
  Scanner scanner(token, 0);
  if (token.empty() || (token[0] != '-' && !isDigit(static_cast<unsigned char>(token[0]))) ||
      !scanner.number() || scanner.pos != token.size()) {
    return std::nullopt;
  }
  const bool negative = token[0] == '-';
  size_t i = negative ? 1 : 0;
  const size_t intStart = i;
  while (i < token.size() && isDigit(static_cast<unsigned char>(token[i]))) ++i;
  const std::string_view intDigits = token.substr(intStart, i - intStart);
  std::string_view fracDigits;
  if (i < token.size() && token[i] == '.') {
    const size_t fracStart = ++i;
    while (i < token.size() && isDigit(static_cast<unsigned char>(token[i]))) ++i;
    fracDigits = token.substr(fracStart, i - fracStart);
  }
  // The exponent, saturated far beyond any digit count a text can have.
  constexpr int64_t kExponentCap = int64_t{1} << 40;
  int64_t exponent = 0;
  if (i < token.size()) {
    ++i;  // 'e' or 'E'
    const bool negativeExponent = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    for (; i < token.size(); ++i) {
      exponent = std::min(kExponentCap, exponent * 10 + (token[i] - '0'));
    }
    if (negativeExponent) exponent = -exponent;
  }

  // The digits of intDigits then fracDigits, with the decimal point `point` digits in.
  const auto digitAt = [&](int64_t k) -> int {
    const auto index = static_cast<size_t>(k);
    if (index < intDigits.size()) return intDigits[index] - '0';
    if (index - intDigits.size() < fracDigits.size()) return fracDigits[index - intDigits.size()] - '0';
    return 0;  // the zeros a positive exponent adds
  };
  const auto digitCount = static_cast<int64_t>(intDigits.size() + fracDigits.size());
  const int64_t point = static_cast<int64_t>(intDigits.size()) + exponent;
  int64_t first = 0;
  while (first < digitCount && digitAt(first) == 0) ++first;
  if (first >= digitCount || point <= first) return 0;

  constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of int64's minimum
  uint64_t magnitude = 0;
  bool saturated = point - first > 19;
  for (int64_t k = first; k < point && !saturated; ++k) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(digitAt(k));
    saturated = magnitude > kLimit;
  }
  if (negative) {
    if (saturated) return std::numeric_limits<int64_t>::min();
    return magnitude == kLimit ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
  }
  if (saturated || magnitude >= kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

}  // namespace nimbrel::json
