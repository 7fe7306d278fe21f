// A page's result message, as a WebSocket message or a posted body. What the reader accepts
// must be one well-formed object whose value text is the exact bytes the page wrote and means
// what the page's text means; what Boost.JSON reads whole, the reader must read too. The
// command id that an oversized result's start gives is the one the whole message gives.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "browser/intake/oversized_result.h"
#include "browser/intake/page_result.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace {

// Boost.JSON's reading of `text` with the reader's nesting ceiling; nothing when it refuses it
// (it also refuses escaped lone surrogates, which the reader takes).
std::optional<boost::json::value> boostRead(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = nimbrel::json::kMaxDepth + 1;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nimbrel::PageMessage message = nimbrel::readPageMessage(text);
  for (const auto* decoded : {&message.type, &message.commandID, &message.error, &message.pageID}) {
    if (*decoded && !nimbrel::utf8::isValid(**decoded)) std::abort();
  }
  const std::optional<boost::json::value> reference = boostRead(text);
  if (!message.read.ok()) {
    // Boost.JSON may read it whole only when a member nests past the ceiling.
    if (reference && reference->is_object() &&
        message.read.error().message.find("deeper than") == std::string::npos) {
      std::abort();
    }
    return 0;
  }

  // Read without the rest, a readable message names no other command than read whole.
  if (std::optional<std::string> id = nimbrel::leadingCommandID(text)) {
    if (id != message.commandID) std::abort();
  }

  // Every member, and the value in particular: exact bytes of the input, well-formed alone.
  nimbrel::json::ObjectReader reader(text);
  nimbrel::json::Member member;
  std::set<std::string> names;
  size_t count = 0;
  while (reader.next(member)) {
    ++count;
    names.insert(member.name);
    if (member.value.data() < text.data() ||
        member.value.data() + member.value.size() > text.data() + text.size()) {
      std::abort();
    }
    if (!nimbrel::json::check(member.value).ok()) std::abort();
    if (std::optional<std::string> s = nimbrel::json::stringValue(member.value)) {
      if (!nimbrel::utf8::isValid(*s)) std::abort();
    }
    (void)nimbrel::json::integerPart(member.value);
  }
  if (!reader.status().ok()) std::abort();  // the same text read twice reads the same

  if (!reference) return 0;
  if (!reference->is_object()) std::abort();
  const boost::json::object& object = reference->get_object();
  if (names.size() != count || object.size() != count) return 0;  // names repeat: skip
  if (message.value) {
    const std::optional<boost::json::value> value = boostRead(*message.value);
    // Compared as written back out: Boost.JSON reads a zero with a huge exponent ("0e1017") as
    // NaN, which no comparison of values finds equal to itself.
    if (!value || !object.contains("value") ||
        boost::json::serialize(*value) != boost::json::serialize(object.at("value"))) {
      std::abort();
    }
  } else if (object.contains("value")) {
    std::abort();
  }
  return 0;
}
