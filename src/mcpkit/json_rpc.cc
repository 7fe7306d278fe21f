#include "mcpkit/json_rpc.h"

#include "protocol/json_text.h"

namespace nimbrel {

std::optional<JSONRPCId> JSONRPCId::from(const JSONValue& value) {
  if (const int64_t* i = value.ifInt()) return JSONRPCId{*i};
  if (const double* d = value.ifDouble()) {
    // A whole number written as 1.0 or 1e3 is still an integer id; 1.5 is not.
    std::optional<int64_t> whole = value.intValue();
    if (whole && static_cast<double>(*whole) == *d) return JSONRPCId{*whole};
    return std::nullopt;
  }
  if (const std::string* s = value.stringValue()) return JSONRPCId{*s};
  return std::nullopt;
}

JSONValue JSONRPCId::jsonValue() const {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return JSONValue(*i);
  return JSONValue(std::get<std::string>(v));
}

std::optional<JSONRPCRequest> JSONRPCRequest::parse(std::string_view text) {
  std::optional<JSONValue> root = JSONValue::parse(text);
  if (!root || root->ifObject() == nullptr) return std::nullopt;
  JSONRPCRequest request;

  const JSONValue* method = (*root)["method"];
  if (method == nullptr || method->stringValue() == nullptr) return std::nullopt;
  request.method = *method->stringValue();

  if (const JSONValue* jsonrpc = (*root)["jsonrpc"]; jsonrpc != nullptr && !jsonrpc->isNull()) {
    if (jsonrpc->stringValue() == nullptr) return std::nullopt;
    request.jsonrpc = *jsonrpc->stringValue();
  }
  if (const JSONValue* id = (*root)["id"]; id != nullptr && !id->isNull()) {
    request.id = JSONRPCId::from(*id);
    if (!request.id) return std::nullopt;
  }
  if (const JSONValue* params = (*root)["params"]; params != nullptr && !params->isNull()) {
    request.params = *params;
  }
  return request;
}

std::optional<JSONRPCId> JSONRPCRequest::recoverId(std::string_view text) {
  std::optional<JSONValue> root = JSONValue::parse(text);
  if (!root) return std::nullopt;
  const JSONValue* id = (*root)["id"];
  return id == nullptr ? std::nullopt : JSONRPCId::from(*id);
}

JSONRPCResponse JSONRPCResponse::success(std::optional<JSONRPCId> id, JSONValue result) {
  JSONRPCResponse response;
  response.id_ = std::move(id);
  response.result_ = std::move(result);
  return response;
}

JSONRPCResponse JSONRPCResponse::failure(std::optional<JSONRPCId> id, JSONRPCError error) {
  JSONRPCResponse response;
  response.id_ = std::move(id);
  response.error_ = std::move(error);
  return response;
}

bool JSONRPCResponse::appendJSON(std::string& out) const {
  out += R"({"jsonrpc":"2.0","id":)";
  if (!(id_ ? id_->jsonValue() : JSONValue()).appendCompact(out)) return false;
  if (result_) {
    out += R"(,"result":)";
    if (!result_->appendCompact(out)) return false;
  } else {
    out += R"(,"error":{"code":)";
    out += std::to_string(error_->code);
    out += R"(,"message":)";
    if (!json::appendString(out, error_->message)) return false;
    out += '}';
  }
  out += '}';
  return true;
}

JSONValue MCPToolDefinition::jsonValue() const {
  return JSONValue::Object{
      {"name", name}, {"description", description}, {"inputSchema", inputSchema}};
}

JSONValue MCPContent::jsonValue() const& { return MCPContent(*this).jsonValue(); }

JSONValue MCPContent::jsonValue() && {
  // Built member by member: an initializer list would copy the text, which can be megabytes.
  JSONValue::Object object;
  object.emplace("type", "text");
  object.emplace("text", std::move(text));
  return object;
}

JSONValue MCPToolResult::jsonValue() const& { return MCPToolResult(*this).jsonValue(); }

JSONValue MCPToolResult::jsonValue() && {
  JSONValue::Array items;
  items.reserve(content.size());
  for (MCPContent& item : content) items.push_back(std::move(item).jsonValue());
  JSONValue::Object object;
  object.emplace("content", std::move(items));
  object.emplace("isError", isError);
  return object;
}

}  // namespace nimbrel
