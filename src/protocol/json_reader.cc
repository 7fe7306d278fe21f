#include "protocol/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/utf8.h"

namespace nimbrel::json {

namespace {

constexpr const char* kEndsInString = "the text ends inside a string";

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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

bool isHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The characters after a backslash that make a two-byte escape, and what they stand for.
constexpr auto kSimpleEscape = [] {
  std::array<char, 256> table{};
  const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'},
                           {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
  for (const auto& [c, meaning] : pairs) table[static_cast<unsigned char>(c)] = meaning;
  return table;
}();

bool isSimpleEscape(unsigned char c) { return kSimpleEscape[c] != 0; }

// The character the escape at s[i] (its backslash) stands for and its length in bytes: a high
// surrogate escape followed by a low one is one character of 12 bytes; a lone surrogate escape
// stands for the surrogate itself. Length 0 when it is not a well-formed escape.
utf8::Decoded decodeEscape(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return {};
  const auto c = static_cast<unsigned char>(s[i + 1]);
  if (c != 'u') {
    if (!isSimpleEscape(c)) return {};
    return {static_cast<char32_t>(kSimpleEscape[c]), 2};
  }
  const int32_t unit = hex4(s, i + 2);
  if (unit < 0) return {};
  const auto cp = static_cast<char32_t>(unit);
  if (isHighSurrogate(cp) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
    const int32_t low = hex4(s, i + 8);
    if (low >= 0 && isLowSurrogate(static_cast<char32_t>(low))) {
      return {0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00), 12};
    }
  }
  return {cp, 6};
}

// Bit i of each mask is set when byte i of a 64-byte block is a backslash, a quote, below 0x20,
// or from 0x80 on.
struct BlockMasks {
  uint64_t backslash = 0, quote = 0, control = 0, high = 0;
};

BlockMasks blockMasks(const unsigned char* block) {
  BlockMasks m;
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const auto bits = [](__m128i x) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(x)));
    };
    const uint64_t high = bits(v);
    m.backslash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << (16 * k);
    m.quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << (16 * k);
    // A signed compare: bytes from 0x80 on read as negative, so they are taken out again.
    m.control |= (bits(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))) & ~high) << (16 * k);
    m.high |= high << (16 * k);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const unsigned char c = block[i];
    const uint64_t bit = uint64_t{1} << i;
    if (c == '\\') m.backslash |= bit;
    if (c == '"') m.quote |= bit;
    if (c < 0x20) m.control |= bit;
    if (c >= 0x80) m.high |= bit;
  }
#endif
  return m;
}

#if defined(__SSE2__)
// True when none of the 64 bytes is a quote, a backslash, below 0x20 or from 0x80 on: most of
// a long value, passed over at the cost of one test.
bool plainBlock(const unsigned char* block) {
  __m128i stop = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
  }
  return _mm_movemask_epi8(stop) == 0;
}
#endif

// The end of the run of ASCII bytes that starts at s[i]; 16 bytes at a time where it can.
size_t asciiRunEnd(std::string_view s, size_t i) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    const auto high = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    if (high != 0) return i + static_cast<size_t>(std::countr_zero(high));
    i += 16;
  }
#endif
  while (i < s.size() && b[i] < 0x80) ++i;
  return i;
}

// The bytes a run of backslashes escapes, in a block whose first byte is escaped when `*carry`
// is 1; `*carry` becomes 1 when the block's last backslash escapes the next block's first byte.
// Backslashes that start escapes come in runs; a run starting at an even position escapes the
// byte after it when it ends at an odd one, and the other way round: carries find them all
// without a branch per escape.
uint64_t escapedBytes(uint64_t backslash, uint64_t* carry) {
  const uint64_t backslashes = backslash & ~*carry;
  const uint64_t starts = backslashes & ~(backslashes << 1);
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  const uint64_t afterEven = (backslashes + (starts & kEven)) & ~backslashes;
  uint64_t afterOddSum;
  const bool overflow = __builtin_add_overflow(backslashes, starts & ~kEven, &afterOddSum);
  const uint64_t afterOdd = afterOddSum & ~backslashes;
  const uint64_t escaped = (afterEven & ~kEven) | (afterOdd & kEven) | *carry;
  *carry = overflow ? 1 : 0;
  return escaped;
}

// Why the escape whose escaped byte is text[at] is not well-formed; nothing when it is.
const char* escapeFault(std::string_view text, size_t at) {
  if (at >= text.size()) return kEndsInString;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c != 'u') return isSimpleEscape(c) ? nullptr : "a string holds an unknown escape";
  for (size_t k = 1; k <= 4; ++k) {
    if (at + k >= text.size()) return kEndsInString;
    if (hexDigit(static_cast<unsigned char>(text[at + k])) < 0) {
      return "a \\u escape needs four hex digits";
    }
  }
  return nullptr;
}

// Most strings are names and short words: when the first byte of the 16 from `begin` that needs
// a look is the closing quote, the literal is done without the block work. Its end, or 0.
inline size_t shortStringEnd(const unsigned char* bytes, size_t begin, size_t size) {
#if defined(__SSE2__)
  if (begin + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + begin));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));  // signed: bytes from 0x80 on count too
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) {
      const size_t first = begin + static_cast<size_t>(std::countr_zero(mask));
      if (bytes[first] == '"') return first + 1;
    }
  }
#else
  (void)bytes, (void)begin, (void)size;
#endif
  return 0;
}

// The first fault among the `live` bytes of the block at text[base] (those before its closing
// quote): an unescaped control character, or a bad escape (`escaped` marks the bytes after a
// backslash). Its offset in `at` and why, or nothing.
inline const char* blockFault(std::string_view text, size_t base, const BlockMasks& m,
                              uint64_t escaped, uint64_t live, size_t* at) {
  const char* why = nullptr;
  size_t fault = std::string_view::npos;
  if (const uint64_t control = m.control & live) {
    fault = base + static_cast<size_t>(std::countr_zero(control));
    why = "a string holds an unescaped control character";
  }
  for (uint64_t other = escaped & ~(m.quote | m.backslash) & live; other != 0; other &= other - 1) {
    const size_t after = base + static_cast<size_t>(std::countr_zero(other));
    if (after - 1 >= fault) break;
    if (const char* bad = escapeFault(text, after)) {
      fault = after - 1;
      why = bad;
      break;
    }
  }
  *at = fault;
  return why;
}

// The offset of the first byte of text[begin, end) that is not UTF-8, or npos.
size_t firstNonUTF8(std::string_view text, size_t begin, size_t end) {
  const std::string_view checked = text.substr(0, end);
  for (size_t i = begin; i < checked.size();) {
    i = asciiRunEnd(checked, i);
    if (i == checked.size()) break;
    const size_t next = utf8::runEnd(checked, i);
    if (next == std::string_view::npos) return i;
    i = next;
  }
  return std::string_view::npos;
}

}  // namespace

StringScan scanString(std::string_view text, size_t quote, utf8::Known known) {
  // Each block of 64 bytes is turned into bit masks: the closing quote is the first quote that no
  // backslash escapes, and only escapes other than \" and \\ are looked at one by one. UTF-8 is
  // checked afterwards, and only when a byte from 0x80 on appeared.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  const size_t begin = quote + 1;
  if (const size_t end = shortStringEnd(bytes, begin, size)) return {end, nullptr};
  uint64_t carry = 0;  // 1: the next block's first byte is escaped
  bool lastPlain = true;  // the block before held nothing to look at
  bool high = false;
  size_t limit = size;  // where the checked content ends: the closing quote or the first fault
  StringScan result{size, kEndsInString};
  unsigned char padded[64];
  for (size_t base = begin; base < size; base += 64) {
    const unsigned char* block = bytes + base;
    if (size - base < 64) {
      std::memset(padded, 'a', sizeof padded);
      std::memcpy(padded, block, size - base);
      block = padded;
    }
#if defined(__SSE2__)
    // Tried only after a plain block: text dense with escapes would pay for it on every block.
    if (carry == 0 && lastPlain && plainBlock(block)) continue;
#endif
    const BlockMasks m = blockMasks(block);
    lastPlain = (m.backslash | m.quote | m.control | m.high) == 0;
    const uint64_t escaped = escapedBytes(m.backslash, &carry);
    const uint64_t quotes = m.quote & ~escaped;
    const uint64_t live = quotes != 0 ? (quotes & (~quotes + 1)) - 1 : ~uint64_t{0};
    high = high || (m.high & live) != 0;
    size_t fault;
    if (const char* why = blockFault(text, base, m, escaped, live, &fault)) {
      result = {fault, why};
      limit = fault;
      break;
    }
    if (quotes != 0) {
      limit = base + static_cast<size_t>(std::countr_zero(quotes));
      result = {limit + 1, nullptr};
      break;
    }
  }
  if (limit == size && carry != 0) result = {size - 1, kEndsInString};  // a backslash ends it
  if (high && known == utf8::Known::unchecked) {
    const size_t bad = firstNonUTF8(text, begin, std::min(limit, result.end));
    if (bad != std::string_view::npos) return {bad, "a string holds bytes that are not UTF-8"};
  }
  return result;
}

size_t numberEnd(std::string_view text, size_t pos) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const auto digits = [&](size_t i) {
    while (i < n && isDigit(b[i])) ++i;
    return i;
  };
  size_t i = pos;
  if (i < n && b[i] == '-') ++i;
  if (i < n && b[i] == '0') {
    ++i;
  } else if (i < n && isDigit(b[i])) {
    i = digits(i);
  } else {
    return std::string_view::npos;
  }
  if (i < n && b[i] == '.') {
    if (i + 1 >= n || !isDigit(b[i + 1])) return std::string_view::npos;
    i = digits(i + 1);
  }
  if (i < n && (b[i] | 0x20) == 'e') {
    ++i;
    if (i < n && (b[i] == '+' || b[i] == '-')) ++i;
    if (i >= n || !isDigit(b[i])) return std::string_view::npos;
    i = digits(i);
  }
  return i;
}

namespace {

// Walks JSON text from a position, checking as it goes. `pos` is where it stopped; after a
// failure, `why` says what was wrong there.
class Scanner {
 public:
  Scanner(std::string_view text, size_t pos, utf8::Known known = utf8::Known::unchecked)
      : s_(text), b_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()),
        known_(known), pos(pos) {}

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
    const StringScan scan = scanString(s_, pos, known_);
    pos = scan.end;
    return scan.ok() || fail(scan.why);
  }

  // One number, from its first character (at pos) to after its last digit.
  bool number() {
    const size_t end = numberEnd(s_, pos);
    if (end == std::string_view::npos) return fail("a number is malformed");
    pos = end;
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
  utf8::Known known_;

 public:
  size_t pos;
  std::string why;
};

}  // namespace

namespace {

ProtocolError unreadable(std::string_view why, size_t offset) {
  return {ProtocolErrorCode::malformedRequest,
          std::string(why) + " (at byte " + std::to_string(offset) + ")"};
}

}  // namespace

Status check(std::string_view text, size_t maxDepth) {
  Scanner scanner(text, 0);
  if (!scanner.value(maxDepth)) return unreadable(scanner.why, scanner.pos);
  scanner.skipSpace();
  if (!scanner.atEnd()) return unreadable("there is more text after the value", scanner.pos);
  return {};
}

bool ContainerReader::fail(std::string why, size_t offset) {
  status_ = unreadable(why, offset);
  pos_ = offset;
  done_ = true;
  return false;
}

bool ContainerReader::next(Member& member) {
  if (done_) return false;
  const char open = object_ ? '{' : '[';
  const char close = object_ ? '}' : ']';
  Scanner scanner(text_, pos_, known_);
  const auto stop = [&](std::string why) { return fail(std::move(why), scanner.pos); };
  scanner.skipSpace();
  bool ended = false;
  if (!started_) {
    started_ = true;
    if (scanner.atEnd() || scanner.peek() != open) {
      return stop(object_ ? "it is not a JSON object" : "it is not a JSON array");
    }
    ++scanner.pos;
    scanner.skipSpace();
    if (!scanner.atEnd() && scanner.peek() == close) ended = true;
  } else if (scanner.atEnd()) {
    return stop(object_ ? "the text ends inside an object" : "the text ends inside an array");
  } else if (scanner.peek() == ',') {
    ++scanner.pos;
    scanner.skipSpace();
  } else if (scanner.peek() == close) {
    ended = true;
  } else {
    return stop("unexpected character");
  }
  if (ended) {
    // The container has ended; only whitespace may follow.
    ++scanner.pos;
    scanner.skipSpace();
    if (!scanner.atEnd()) {
      return stop(object_ ? "there is more text after the object" : "there is more text after the array");
    }
    pos_ = scanner.pos;
    done_ = true;
    return false;
  }

  const size_t nameStart = scanner.pos;
  size_t nameEnd = nameStart;
  if (object_ && !scanner.memberName(nameEnd)) return stop(scanner.why);
  scanner.skipSpace();
  const size_t valueStart = scanner.pos;
  if (!scanner.value(maxDepth_)) return stop(scanner.why);

  member.name.clear();
  if (object_) {
    const std::string_view name = text_.substr(nameStart + 1, nameEnd - nameStart - 2);
    if (name.find('\\') == std::string_view::npos) {
      member.name.assign(name);
    } else {
      member.name = *stringValue(text_.substr(nameStart, nameEnd - nameStart));
    }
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
    const utf8::Decoded d = decodeEscape(body, escape);
    if (d.length == 0) return std::nullopt;
    const bool lone = isHighSurrogate(d.codePoint) || isLowSurrogate(d.codePoint);
    utf8::append(out, lone ? 0xFFFD : d.codePoint);
    i = escape + d.length;
  }
  return out;
}

StringEnds stringEnds(std::string_view literal) {
  const std::string_view body = literal.substr(1, literal.size() - 2);
  const size_t n = body.size();
  if (n == 0) return {};
  StringEnds ends;
  ends.first = body[0] == '\\' ? decodeEscape(body, 0).codePoint : utf8::decode(body, 0).codePoint;
  // Whether the backslash at body[i] starts an escape: the run of backslashes it ends is odd.
  const auto startsEscape = [&](size_t i) {
    if (body[i] != '\\') return false;
    size_t run = 1;
    while (run <= i && body[i - run] == '\\') ++run;
    return run % 2 == 1;
  };
  if (n >= 2 && startsEscape(n - 2)) {
    ends.last = decodeEscape(body, n - 2).codePoint;
  } else if (n >= 6 && body[n - 5] == 'u' && startsEscape(n - 6)) {
    ends.last = decodeEscape(body, n - 6).codePoint;
    if (isLowSurrogate(ends.last) && n >= 12 && body[n - 11] == 'u' && startsEscape(n - 12)) {
      const utf8::Decoded pair = decodeEscape(body, n - 12);
      if (pair.length == 12) ends.last = pair.codePoint;
    }
  } else {
    ends.last = utf8::decode(body, utf8::lastStart(body, n)).codePoint;
  }
  return ends;
}

size_t spaceEnd(std::string_view text, size_t pos) {
  while (pos < text.size() && isSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

std::optional<int64_t> integerPart(std::string_view token) {
  if (numberEnd(token, 0) != token.size()) return std::nullopt;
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
