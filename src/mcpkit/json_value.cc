#include "mcpkit/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace nimbrel {

namespace {

// Deep enough for any MCP message; bounds the recursion of reading and writing.
constexpr unsigned kMaxDepth = 256;

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

void skipSpace(std::string_view text, size_t& pos) { pos = json::spaceEnd(text, pos); }

// The string literal at text[pos], decoded; pos ends after it.
std::string stringAt(std::string_view text, size_t& pos) {
  // Needs a well-formed literal at `pos`: the decoded value is dereferenced without a test.
  const size_t end = json::scanString(text, pos).end;
  std::string value = *json::stringValue(text.substr(pos, end - pos));
  pos = end;
  return value;
}

// The value at text[pos] of a text that json::check took (so every step here is well-formed);
// pos ends after it. Nothing for a number past the double range. Recursion is bounded by the
// depth the check allows.
std::optional<JSONValue> build(std::string_view text, size_t& pos) {
  skipSpace(text, pos);
  const char c = text[pos];
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    JSONValue::Object object;
    JSONValue::Array array;
    ++pos;
    skipSpace(text, pos);
    // Testing for the closing bracket first lets an empty container skip the loop. In [1,2] the
    // comma after 1 is stepped over below, and after 2 the position rests on the bracket, which
    // ends the loop.
    while (text[pos] != close) {
      std::string name;
      if (c == '{') {
        name = stringAt(text, pos);
        skipSpace(text, pos);
        ++pos;  // the colon
      }
      std::optional<JSONValue> item = build(text, pos);
      // One unreadable value at any depth makes the whole parse return nothing.
      if (!item) return std::nullopt;
      if (c == '{') {
        // A repeated name keeps its last value: {"a":1,"a":2} reads as 2.
        object.insert_or_assign(std::move(name), std::move(*item));
      } else {
        array.push_back(std::move(*item));
      }
      skipSpace(text, pos);
      if (text[pos] == ',') {
        ++pos;
        skipSpace(text, pos);
      }
    }
    ++pos;
    return c == '{' ? JSONValue(std::move(object)) : JSONValue(std::move(array));
  }
  if (c == '"') return JSONValue(stringAt(text, pos));
  // The first letter is enough, since the text has been checked; "true" and "null" are both four
  // bytes long.
  if (c == 't' || c == 'n') {
    pos += 4;
    return c == 't' ? JSONValue(true) : JSONValue();
  }
  if (c == 'f') {
    pos += 5;
    return JSONValue(false);
  }
  const size_t end = json::numberEnd(text, pos);
  const std::string_view token = text.substr(pos, end - pos);
  pos = end;
  return JSONValue::number(token);
}

}  // namespace

std::optional<JSONValue> JSONValue::parse(std::string_view text) {
  if (!json::check(text, kMaxDepth).ok()) return std::nullopt;
  size_t pos = 0;
  return build(text, pos);
}

std::optional<JSONValue> JSONValue::number(std::string_view token) {
  // The JSON grammar is tested first because `from_chars` is looser: it would take 01 as 1, and
  // "inf" as a double.
  if (json::numberEnd(token, 0) != token.size()) return std::nullopt;
  const char* end = token.data() + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    int64_t value;
    // 9223372036854775807 stays an integer; 9223372036854775808 overflows int64 and falls through
    // to be read as a double.
    if (std::from_chars(token.data(), end, value).ec == std::errc()) return JSONValue(value);
  }
  double value;
  const auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    // Past the double range: infinity, or zero below the smallest double, as strtod rounds.
    return JSONValue(std::strtod(std::string(token).c_str(), nullptr));
  }
  if (ptr != end || ec != std::errc()) return std::nullopt;
  return JSONValue(value);
}

// Returns null both for a value that is not an object and for a missing name; a member that is
// JSON null gives a pointer to it. The pointer refers into this value and must not outlive it.
const JSONValue* JSONValue::operator[](std::string_view name) const {
  const Object* object = ifObject();
  if (object == nullptr) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &it->second;
}

std::optional<int64_t> JSONValue::intValue() const {
  if (const int64_t* i = ifInt()) return *i;
  if (const double* d = ifDouble()) {
    // [-2^63, 2^63): both bounds are exact doubles.
    if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      // Rounds towards zero, so -1.9 gives -1. The range test has to come first, since converting
      // a double that does not fit is undefined.
      return static_cast<int64_t>(std::trunc(*d));
    }
  }
  return std::nullopt;
}

bool JSONValue::appendCompact(std::string& out) const {
  return std::visit(
      [&out](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          json::appendDouble(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json::appendString(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            if (!x[i].appendCompact(out)) return false;
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [name, value] : x) {
            if (!first) out += ',';
            first = false;
            if (!json::appendString(out, name)) return false;
            out += ':';
            if (!value.appendCompact(out)) return false;
          }
          out += '}';
        }
        return true;
      },
      v_);
}

bool JSONValue::appendPretty(std::string& out, int level) const {
  // `level` is the depth of the container itself, and the caller has already indented its opening
  // bracket. For {"a":[1]} at level 0, "a" gets two spaces, 1 gets four and the closing square
  // bracket two.
  if (const Array* array = arrayValue(); array != nullptr && !array->empty()) {
    out += "[\n";
    for (size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ",\n";
      indent(out, level + 1);
      if (!(*array)[i].appendPretty(out, level + 1)) return false;
    }
    out += '\n';
    indent(out, level);
    out += ']';
    return true;
  }
  if (const Object* object = ifObject(); object != nullptr && !object->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [name, value] : *object) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      if (!json::appendString(out, name)) return false;
      out += " : ";
      if (!value.appendPretty(out, level + 1)) return false;
    }
    out += '\n';
    indent(out, level);
    out += '}';
    return true;
  }
  return appendCompact(out);  // scalars and empty containers read the same either way
}

}  // namespace nimbrel
