#include "browser/utf8_repair.h"

#include <cstdint>

namespace nimbrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `at`, or 0 when there is none; `*consumed` is then
// the length of its maximal subpart (at least 1), which one replacement character stands for.
size_t sequenceAt(std::string_view text, size_t at, size_t* consumed) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t need = 0;
  uint8_t lower = 0x80, upper = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lower = 0xA0;  // no overlong forms
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lower = 0x90;  // no overlong forms
    if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    *consumed = 1;
    return 0;
  }
  size_t next = at + 1;
  for (size_t k = 0; k < need; ++k, ++next) {
    if (next >= text.size() || byte(next) < (k == 0 ? lower : 0x80) ||
        byte(next) > (k == 0 ? upper : 0xBF)) {
      *consumed = next - at;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  for (size_t at = 0, consumed = 0; at < text.size();) {
    const size_t length = sequenceAt(text, at, &consumed);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string repairUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t at = 0, consumed = 0; at < text.size();) {
    if (const size_t length = sequenceAt(text, at, &consumed); length > 0) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += kReplacement;
      at += consumed;
    }
  }
  return out;
}

}  // namespace nimbrel
