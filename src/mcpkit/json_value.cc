#include "mcpkit/json_value.h"

#include <cmath>

#include <boost/json/parse.hpp>

#include "protocol/json_text.h"

namespace nimbrel {

namespace {

// Deep enough for any MCP message; bounds the recursion of reading and writing.
constexpr unsigned kMaxDepth = 256;

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

}  // namespace

JSONValue JSONValue::from(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return JSONValue();
    case boost::json::kind::bool_: return JSONValue(v.get_bool());
    case boost::json::kind::int64: return JSONValue(v.get_int64());
    case boost::json::kind::uint64: return JSONValue(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return JSONValue(v.get_double());
    case boost::json::kind::string: return JSONValue(std::string_view(v.get_string()));
    case boost::json::kind::array: {
      Array array;
      array.reserve(v.get_array().size());
      for (const auto& element : v.get_array()) array.push_back(from(element));
      return JSONValue(std::move(array));
    }
    case boost::json::kind::object: {
      Object object;
      for (const auto& member : v.get_object()) {
        object.insert_or_assign(std::string(member.key()), from(member.value()));
      }
      return JSONValue(std::move(object));
    }
  }
  return JSONValue();
}

std::optional<JSONValue> JSONValue::parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return from(v);
}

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
