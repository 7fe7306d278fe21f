// A JSON value of the helper's MCP exchange: request parameters, results and tool schemas.
//
// Seven cases: null, bool, int (integers within the signed 64-bit range), double (every other
// number), string, array and object. Object members are kept sorted by name; their order carries
// no meaning. A plain value; any thread may use its own copies.
#ifndef NIMBREL_MCPKIT_JSON_VALUE_H_
#define NIMBREL_MCPKIT_JSON_VALUE_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrel {

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;

  JSONValue() = default;  // null
  JSONValue(std::nullptr_t) {}
  template <std::same_as<bool> B>
  JSONValue(B b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JSONValue(I i) : v_(static_cast<int64_t>(i)) {}
  JSONValue(double d) : v_(d) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(Array a) : v_(std::move(a)) {}
  JSONValue(Object o) : v_(std::move(o)) {}

  // Parses one JSON text with the shared reader; nothing when it is not valid JSON (UTF-8
  // checked, nesting limited). A lone surrogate escape reads as U+FFFD; a later member of the
  // same name wins.
  static std::optional<JSONValue> parse(std::string_view text);
  // The value of a JSON number token: an integer within int64 as int, any other number as the
  // nearest double (past the double range: infinity, or zero). Nothing when `token` is not one
  // number.
  static std::optional<JSONValue> number(std::string_view token);

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const bool* ifBool() const { return std::get_if<bool>(&v_); }
  const int64_t* ifInt() const { return std::get_if<int64_t>(&v_); }
  const double* ifDouble() const { return std::get_if<double>(&v_); }
  const Object* ifObject() const { return std::get_if<Object>(&v_); }

  // The member `name` of an object; nothing for a missing member or any other case.
  const JSONValue* operator[](std::string_view name) const;
  // The text of a string, else nothing.
  const std::string* stringValue() const { return std::get_if<std::string>(&v_); }
  // The elements of an array, else nothing.
  const Array* arrayValue() const { return std::get_if<Array>(&v_); }
  // An int as it is; a finite double within the int64 range truncated toward zero; else nothing.
  std::optional<int64_t> intValue() const;

  // Appends compact JSON (no whitespace). False when a string is not valid UTF-8.
  bool appendCompact(std::string& out) const;
  // Appends indented JSON: one member or element per line, two spaces per level, " : " between
  // name and value, slashes unescaped. False when a string is not valid UTF-8.
  bool appendPretty(std::string& out, int level = 0) const;

  bool operator==(const JSONValue&) const = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v_;
};

}  // namespace nimbrel

#endif  // NIMBREL_MCPKIT_JSON_VALUE_H_
