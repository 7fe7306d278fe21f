/*
 * Turns request lines into JSONRPCRequest values and writes responses and tool results as compact
 * JSON. Writing has two routes that must give the same bytes: appendJSON builds one string, while
 * takeJSONPieces moves large texts and image data out as separate strings to avoid copying them. A
 * tool result's pieces can become the result of a response through successJSON, which puts the
 * envelope around them. Writers return false on content they cannot write and may leave partial
 * output behind, so the caller must discard it.
 */
#include "mcpkit/json_rpc.h"

#include "mcpkit/json_scan.h"
#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace nimbrel {

std::optional<JSONRPCId> JSONRPCId::from(const JSONValue& value) {
  if (const int64_t* i = value.ifInt()) return JSONRPCId{*i};
  if (const double* d = value.ifDouble()) {
    // A whole number written as 1.0 or 1e3 is still an integer id; 1.5 is not.
    std::optional<int64_t> whole = value.intValue();
    // Comparing back as a double is what rejects fractions: no integer converts to exactly 1.5,
    // while 1e3 gives 1000 and matches.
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
  // The member pointers below point into root, so everything kept in the request is copied out of
  // it before returning.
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
  // A null id counts as absent and makes the message a notification. An id of a wrong kind, such
  // as 1.5, refuses the whole message, as it would otherwise pass for a notification.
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
  std::optional<JSONValue> id = JSONScan::topLevelId(text);
  return id ? JSONRPCId::from(*id) : std::nullopt;
}

JSONRPCResponse JSONRPCResponse::success(std::optional<JSONRPCId> id, JSONValue result) {
  JSONRPCResponse response;
  response.id_ = std::move(id);
  response.result_ = std::move(result);
  return response;
}

// The pieces are not checked: joined in order, they must form exactly one JSON value.
JSONRPCResponse JSONRPCResponse::successJSON(std::optional<JSONRPCId> id,
                                             std::vector<std::string> resultPieces) {
  JSONRPCResponse response;
  response.id_ = std::move(id);
  response.resultPieces_ = std::move(resultPieces);
  return response;
}

JSONRPCResponse JSONRPCResponse::failure(std::optional<JSONRPCId> id, JSONRPCError error) {
  JSONRPCResponse response;
  response.id_ = std::move(id);
  response.error_ = std::move(error);
  return response;
}

// The final branch reads error_ without testing it, relying on the three factories, each of which
// sets a result, result pieces or an error.
bool JSONRPCResponse::appendJSON(std::string& out) const {
  out += R"({"jsonrpc":"2.0","id":)";
  if (!(id_ ? id_->jsonValue() : JSONValue()).appendCompact(out)) return false;
  if (resultPieces_) {
    out += R"(,"result":)";
    for (const std::string& piece : *resultPieces_) out += piece;
  } else if (result_) {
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

// Result pieces {a, b} come out as four strings: the head up to "result":, then a, b and the
// closing brace. Without pieces the whole object is a single string. The response must not be
// written again afterwards, as its pieces have been moved from.
bool JSONRPCResponse::takeJSONPieces(std::vector<std::string>& out) && {
  if (!resultPieces_) {
    out.emplace_back();
    return appendJSON(out.back());
  }
  std::string head = R"({"jsonrpc":"2.0","id":)";
  if (!(id_ ? id_->jsonValue() : JSONValue()).appendCompact(head)) return false;
  head += R"(,"result":)";
  out.push_back(std::move(head));
  for (std::string& piece : *resultPieces_) out.push_back(std::move(piece));
  out.emplace_back("}");
  return true;
}

JSONValue MCPToolDefinition::jsonValue(MCPFeatures features) const {
  JSONValue::Object object{
      {"name", name}, {"description", description}, {"inputSchema", inputSchema}};
  // The title goes inside the hints only when there are other hints. A client with both features
  // gets it there and again at the top level.
  if (features.annotations && !annotations.empty()) {
    JSONValue::Object hints = annotations;
    if (!title.empty()) hints.emplace("title", title);
    object.emplace("annotations", std::move(hints));
  }
  if (features.structuredOutput) {
    if (!title.empty()) object.emplace("title", title);
    if (outputSchema) object.emplace("outputSchema", *outputSchema);
  }
  return object;
}

// An escaped text is taken as it is. It must already be the inside of a valid JSON string, since
// the writers copy it between quotes unchanged.
MCPContent MCPContent::plain(std::string text, bool escaped) {
  MCPContent item;
  item.text = std::move(text);
  item.escaped = escaped;
  return item;
}

MCPContent MCPContent::image(std::string base64, std::string mimeType) {
  MCPContent item;
  item.mimeType = std::move(mimeType);
  item.imageData = std::move(base64);
  return item;
}

bool MCPContent::isBase64(std::string_view text) {
  // A length of at least four also keeps both look-backs below in range.
  if (text.empty() || text.size() % 4 != 0) return false;
  // At most two '=', and only at the end: "xy==" and "xyz=" close the last group.
  size_t end = text.size();
  if (text[end - 1] == '=') --end;
  if (text[end - 1] == '=') --end;
  // Any '=' left within the range fails here. "Q===" loses two and stops at the one left over;
  // "QQ=A" loses none and stops at its third character.
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    const bool known = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (!known) return false;
  }
  return true;
}

std::string MCPContent::plainText() const {
  if (!escaped) return text;
  // The JSON form was checked when it was made; a text that fails here reads as nothing.
  return json::stringValue("\"" + text + "\"").value_or(std::string());
}

bool MCPContent::appendJSON(std::string& out) const {
  if (isImage()) {
    // Checked before anything is appended, because the data is written without escaping and a
    // quote in it would end the string early.
    if (!isBase64(imageData)) return false;
    out += R"({"data":")";
    out += imageData;
    out += R"(","mimeType":)";
    if (!json::appendString(out, mimeType)) return false;
    out += R"(,"type":"image"})";
    return true;
  }
  out += R"({"text":)";
  if (escaped) {
    out += '"';
    out += text;
    out += '"';
  } else if (!json::appendString(out, text)) {
    return false;
  }
  out += R"(,"type":"text"})";
  return true;
}

// Unlike appendJSON, this does not check image data. The members match the order in which
// appendJSON writes them, so both forms serialize alike.
JSONValue MCPContent::jsonValue() const {
  if (isImage()) {
    return JSONValue::Object{{"data", imageData}, {"mimeType", mimeType}, {"type", "image"}};
  }
  return JSONValue::Object{{"text", plainText()}, {"type", "text"}};
}

bool MCPToolResult::appendJSON(std::string& out, MCPFeatures features) const {
  out += R"({"content":[)";
  for (size_t i = 0; i < content.size(); ++i) {
    if (i > 0) out += ',';
    if (!content[i].appendJSON(out)) return false;
  }
  return appendAfterContent(out, features);
}

// Starts with the bracket that closes the content array, so it must directly follow the last item.
// Both writers end here, which keeps their tails identical.
bool MCPToolResult::appendAfterContent(std::string& out, MCPFeatures features) const {
  out += R"(],"isError":)";
  out += isError ? "true" : "false";
  if (structuredContent && features.structuredOutput) {
    out += R"(,"structuredContent":)";
    if (!structuredContent->appendCompact(out)) return false;
  }
  out += '}';
  return true;
}

// `piece` collects ordinary JSON until a large string is due, is pushed, and starts anew with what
// follows that string. One escaped text x gives three pieces: {"content":[{"text":" then x then
// ","type":"text"}],"isError":false}. On failure, items already handled have lost their data.
bool MCPToolResult::takeJSONPieces(std::vector<std::string>& out, MCPFeatures features) && {
  // Texts in their JSON form go into pieces of their own; everything else is written as usual.
  std::string piece = R"({"content":[)";
  for (size_t i = 0; i < content.size(); ++i) {
    if (i > 0) piece += ',';
    MCPContent& item = content[i];
    if (item.isImage()) {
      // Base64 needs no escapes: the data goes out as it is, between the quotes.
      if (!MCPContent::isBase64(item.imageData)) return false;
      piece += R"({"data":")";
      out.push_back(std::move(piece));
      out.push_back(std::move(item.imageData));
      piece = R"(","mimeType":)";
      if (!json::appendString(piece, item.mimeType)) return false;
      piece += R"(,"type":"image"})";
      continue;
    }
    if (!item.escaped) {
      if (!item.appendJSON(piece)) return false;
      continue;
    }
    piece += R"({"text":")";
    out.push_back(std::move(piece));
    out.push_back(std::move(item.text));
    piece = R"(","type":"text"})";
  }
  if (!appendAfterContent(piece, features)) return false;
  out.push_back(std::move(piece));
  return true;
}

// Takes no features, so structured content is included whenever it is present.
JSONValue MCPToolResult::jsonValue() const {
  JSONValue::Array items;
  for (const MCPContent& item : content) items.push_back(item.jsonValue());
  JSONValue::Object object{{"content", std::move(items)}, {"isError", isError}};
  if (structuredContent) object.emplace("structuredContent", *structuredContent);
  return object;
}

}  // namespace nimbrel
