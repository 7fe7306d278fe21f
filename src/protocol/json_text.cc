#include "protocol/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/utf8.h"

namespace nimbrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a JSON string cannot hold as they are: control characters, quote, backslash.
constexpr auto kEscaped = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// The position of the first byte at or after `i` that a JSON string cannot carry as it is
// (quote, backslash, control character) or, when `stopAtHigh`, that starts a multi-byte sequence
// to check (any byte of 0x80 or above); s.size() when there is none. Looks at 16 bytes at a time
// where the processor can.
template <bool stopAtHigh>
size_t plainRunEnd(std::string_view s, size_t i) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));  // v <= 0x1F, unsigned
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    // The sign bit of each byte marks the non-ASCII ones.
    if constexpr (stopAtHigh) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && !kEscaped[b[i]] && (!stopAtHigh || b[i] < 0x80)) ++i;
  return i;
}

// How a JSON string holds byte `c`, one that it cannot hold as it is (see kEscaped), written into
// `buffer`: a two-character escape where there is one, else \u00XX.
std::string_view escapeOf(unsigned char c, char (&buffer)[6]) {
  buffer[0] = '\\';
  switch (c) {
    case '"': buffer[1] = '"'; break;
    case '\\': buffer[1] = '\\'; break;
    case '\b': buffer[1] = 'b'; break;
    case '\f': buffer[1] = 'f'; break;
    case '\n': buffer[1] = 'n'; break;
    case '\r': buffer[1] = 'r'; break;
    case '\t': buffer[1] = 't'; break;
    default:
      buffer[1] = 'u';
      buffer[2] = buffer[3] = '0';
      buffer[4] = kHex[c >> 4];
      buffer[5] = kHex[c & 0xF];
      return {buffer, 6};
  }
  return {buffer, 2};
}

}  // namespace

bool appendString(std::string& out, std::string_view s, utf8::Known known) {
  const bool check = known == utf8::Known::unchecked;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  size_t run = 0;  // start of the stretch of bytes copied unchanged
  size_t i = 0;
  while (i < size) {
    i = check ? plainRunEnd<true>(s, i) : plainRunEnd<false>(s, i);
    if (i == size) break;
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      i = utf8::runEnd(s, i);
      if (i == std::string_view::npos) return false;
      continue;
    }
    out.append(s.data() + run, i - run);
    char escape[6];
    out += escapeOf(c, escape);
    run = ++i;
  }
  out.append(s.data() + run, size - run);
  out.push_back('"');
  return true;
}

size_t stringTextSize(std::string_view s) {
  size_t size = s.size() + 2;
  for (size_t i = plainRunEnd<false>(s, 0); i < s.size(); i = plainRunEnd<false>(s, i + 1)) {
    char escape[6];
    size += escapeOf(static_cast<unsigned char>(s[i]), escape).size() - 1;
  }
  return size;
}

void appendStringText(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 6);
  out += "\"\\\"";  // the outer quote, then the inner one escaped
  size_t run = 0;
  for (size_t i = plainRunEnd<false>(s, 0); i < s.size(); i = plainRunEnd<false>(s, run)) {
    out.append(s.data() + run, i - run);
    // appendString's escape, escaped again: each backslash doubled, a quote escaped.
    char escape[6];
    for (char e : escapeOf(static_cast<unsigned char>(s[i]), escape)) {
      if (e == '\\' || e == '"') out.push_back('\\');
      out.push_back(e);
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += "\\\"\"";  // the inner quote escaped, then the outer one
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += '0';  // also for -0, as JSON.stringify writes it
    return;
  }
  if (d < 0) {
    out += '-';
    d = -d;
  }
  // Shortest digits in scientific form: d[.ddd]e[+-]x
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, end - buf);
  const size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // position of the decimal point relative to the digits
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

}  // namespace nimbrel::json
