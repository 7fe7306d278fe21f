#include "mcpkit/json_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel::JSONScan {

namespace {

// Bytes a string literal holds as they are: printable ASCII other than quote and backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = table['\\'] = false;
  return table;
}();

// The characters after a backslash that make a two-byte escape.
constexpr auto kSimpleEscape = [] {
  std::array<bool, 256> table{};
  for (char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The high bit of each of the eight bytes in `word` that is not plain (below 0x20, from 0x80,
// quote, backslash). Bytes above the lowest such byte may be marked wrongly (borrows), so only the
// lowest mark counts.
uint64_t specialBits(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;
  return below | (word & kHighs) | zeroBytes(word ^ (kOnes * '"')) |
         zeroBytes(word ^ (kOnes * '\\'));
}

// The index of the first byte from `i` on that is not plain; the size when there is none.
size_t skipPlain(std::string_view s, size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (const uint64_t special = specialBits(word)) {
        return i + static_cast<size_t>(std::countr_zero(special) / 8);
      }
      i += 8;
    }
  }
  while (i < s.size() && kPlain[bytes[i]]) ++i;
  return i;
}

// The code point of the well-formed UTF-8 sequence at s[i] (a lead byte from 0x80) and its length;
// length 0 when the sequence is broken, overlong, a surrogate or past U+10FFFF.
char32_t decodeUTF8(std::string_view s, size_t i, size_t* length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t len;
  char32_t cp;
  char32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    *length = 0;
    return 0;
  }
  if (i + len > s.size()) {
    *length = 0;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      *length = 0;
      return 0;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  *length = (cp < least || cp > 0x10FFFF || surrogate) ? 0 : len;
  return cp;
}

// The four hex digits at s[i]; -1 when they are not four hex digits.
int32_t hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t value = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Reads the escape at s[i] (its backslash): the code point it stands for and its length in bytes;
// length 0 when it is not a valid escape (a lone surrogate included).
char32_t decodeEscape(std::string_view s, size_t i, size_t* length) {
  *length = 0;
  if (i + 1 >= s.size()) return 0;
  switch (s[i + 1]) {
    case '"': *length = 2; return '"';
    case '\\': *length = 2; return '\\';
    case '/': *length = 2; return '/';
    case 'b': *length = 2; return '\b';
    case 'f': *length = 2; return '\f';
    case 'n': *length = 2; return '\n';
    case 'r': *length = 2; return '\r';
    case 't': *length = 2; return '\t';
    case 'u': break;
    default: return 0;
  }
  const int32_t unit = hex4(s, i + 2);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
  if (unit < 0xD800 || unit > 0xDBFF) {
    *length = 6;
    return static_cast<char32_t>(unit);
  }
  // A high surrogate counts only with the low one right after it.
  if (i + 12 > s.size() || s[i + 6] != '\\' || s[i + 7] != 'u') return 0;
  const int32_t low = hex4(s, i + 8);
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  *length = 12;
  return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
         (static_cast<char32_t>(low) - 0xDC00);
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Walks a string literal's inside, calling `plain(begin, end)` for each run of bytes that stand for
// themselves (multi-byte characters included) and `unit(cp)` for each escape. False at the first
// fault.
template <typename Plain, typename Unit>
bool walkString(std::string_view body, Plain plain, Unit unit) {
  size_t run = 0;  // start of the run of bytes that stand for themselves
  size_t i = 0;
  for (;;) {
    i = skipPlain(body, i);
    if (i == body.size()) break;
    const auto c = static_cast<unsigned char>(body[i]);
    size_t length;
    if (c >= 0x80) {
      (void)decodeUTF8(body, i, &length);
      if (length == 0) return false;
      i += length;
      continue;
    }
    if (c != '\\') return false;  // a quote or a control character
    const char32_t cp = decodeEscape(body, i, &length);
    if (length == 0) return false;
    if (i > run) plain(run, i);
    unit(cp);
    i += length;
    run = i;
  }
  if (i > run) plain(run, i);
  return true;
}

// The code point whose UTF-8 sequence ends at body[end - 1] (a plain run's last character).
char32_t lastCodePoint(std::string_view body, size_t end) {
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(body[start]) & 0xC0) == 0x80) --start;
  if (static_cast<unsigned char>(body[start]) < 0x80) return static_cast<unsigned char>(body[start]);
  size_t length;
  return decodeUTF8(body, start, &length);
}

char32_t firstCodePoint(std::string_view body, size_t begin) {
  if (static_cast<unsigned char>(body[begin]) < 0x80) return static_cast<unsigned char>(body[begin]);
  size_t length;
  return decodeUTF8(body, begin, &length);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over a text that may be broken anywhere.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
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
    while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') {
      ++i_;
    }
    return s_.substr(begin, i_ - begin);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// A JSON number token as a value: int within int64, else double; nothing when it is not a number.
std::optional<JSONValue> numberValue(std::string_view token) {
  size_t i = token.starts_with('-') ? 1 : 0;
  const auto digits = [&] {
    const size_t begin = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > begin;
  };
  if (i >= token.size() || (token[i] == '0' && i + 1 < token.size() && token[i + 1] >= '0' &&
                            token[i + 1] <= '9')) {
    return std::nullopt;
  }
  if (!digits()) return std::nullopt;
  bool integer = true;
  if (i < token.size() && token[i] == '.') {
    ++i;
    integer = false;
    if (!digits()) return std::nullopt;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    integer = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  if (i != token.size()) return std::nullopt;
  const char* end = token.data() + token.size();
  if (integer) {
    int64_t value;
    if (std::from_chars(token.data(), end, value).ec == std::errc()) return JSONValue(value);
  }
  // Past the double range nothing can be an id; such numbers count as unreadable.
  double value;
  const auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ptr != end || ec != std::errc()) return std::nullopt;
  return JSONValue(value);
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

}  // namespace

std::optional<StringEnds> checkStringBody(std::string_view body) {
  // A page's value can be megabytes with an escape every few bytes, so the text is checked 64
  // bytes at a time with bit masks instead of byte by byte: which bytes are escaped follows from
  // the runs of backslashes by carries, without a branch per escape. Only escapes other than \"
  // and \\ are looked at one by one, and UTF-8 only when a byte from 0x80 on appears.
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  const size_t size = body.size();
  uint64_t carry = 0;       // 1: the next block's first byte is escaped
  size_t lastEscaped = size;  // the last escaped byte; size: none
  size_t pairLow = size;      // the 'u' of a pair's low half, already checked with its high half
  bool high = false;
  unsigned char padded[64];
  for (size_t base = 0; base < size; base += 64) {
    const unsigned char* block = bytes + base;
    const size_t count = std::min<size_t>(64, size - base);
    if (count < 64) {
      std::memset(padded, 'a', sizeof padded);
      std::memcpy(padded, block, count);
      block = padded;
    }
    const BlockMasks m = blockMasks(block);
    // Backslashes that start escapes come in runs; a run starting at an even position escapes
    // the byte after it when it ends at an odd one, and the other way round.
    const uint64_t backslashes = m.backslash & ~carry;
    const uint64_t starts = backslashes & ~(backslashes << 1);
    constexpr uint64_t kEven = 0x5555555555555555ULL;
    const uint64_t afterEven = (backslashes + (starts & kEven)) & ~backslashes;
    uint64_t afterOddSum;
    const bool overflow = __builtin_add_overflow(backslashes, starts & ~kEven, &afterOddSum);
    const uint64_t afterOdd = afterOddSum & ~backslashes;
    const uint64_t escaped = (afterEven & ~kEven) | (afterOdd & kEven) | carry;
    carry = overflow ? 1 : 0;

    if ((m.quote & ~escaped) != 0 || m.control != 0) return std::nullopt;
    high = high || m.high != 0;
    if (escaped != 0) lastEscaped = base + 63 - static_cast<size_t>(std::countl_zero(escaped));
    // Escapes of anything but a quote or a backslash: checked one by one.
    for (uint64_t other = escaped & ~(m.quote | m.backslash); other != 0; other &= other - 1) {
      const size_t at = base + static_cast<size_t>(std::countr_zero(other));
      if (at >= size) return std::nullopt;  // a backslash ends the text
      if (bytes[at] != 'u') {
        if (!kSimpleEscape[bytes[at]]) return std::nullopt;
        continue;
      }
      if (at == pairLow) continue;
      size_t length;
      (void)decodeEscape(body, at - 1, &length);
      if (length == 0) return std::nullopt;
      if (length == 12) pairLow = at + 6;
    }
  }
  if (carry != 0) return std::nullopt;  // a backslash ends the text
  if (high) {
    for (size_t i = 0; i < size;) {
      if (bytes[i] < 0x80) {
        ++i;
        continue;
      }
      size_t length;
      (void)decodeUTF8(body, i, &length);
      if (length == 0) return std::nullopt;
      i += length;
    }
  }

  StringEnds ends;
  if (size == 0) return ends;
  size_t length;
  ends.first = bytes[0] == '\\' ? decodeEscape(body, 0, &length) : firstCodePoint(body, 0);
  if (lastEscaped < size) {
    // The last escape starts at its backslash, or for a pair's low half six bytes before that.
    size_t start = lastEscaped - 1;
    char32_t cp = decodeEscape(body, start, &length);
    if (length == 0 && start >= 6) {
      start -= 6;
      cp = decodeEscape(body, start, &length);
    }
    if (start + length == size) {
      ends.last = cp;
      return ends;
    }
  }
  ends.last = lastCodePoint(body, size);
  return ends;
}

std::optional<std::string> unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  const bool ok = walkString(
      body, [&](size_t begin, size_t end) { out.append(body.data() + begin, end - begin); },
      [&](char32_t cp) { appendUTF8(out, cp); });
  if (!ok) return std::nullopt;
  return out;
}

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
        name->find('\\') == std::string_view::npos ? std::string(*name) : unescape(*name);
    if (decoded == "id") {
      scan.skipSpace();
      if (!scan.atEnd() && scan.peek() == '"') {
        std::optional<std::string_view> body = scan.stringBody();
        if (!body) return id;
        std::optional<std::string> value = unescape(*body);
        id = value ? std::optional<JSONValue>(JSONValue(std::move(*value))) : std::nullopt;
      } else if (!scan.atEnd() && (scan.peek() == '{' || scan.peek() == '[')) {
        id.reset();
        if (!scan.skipValue()) return id;
      } else {
        id = numberValue(scan.token());
      }
    } else if (!scan.skipValue()) {
      return id;
    }
    if (!scan.take(',')) return id;
  }
}

}  // namespace nimbrel::JSONScan
