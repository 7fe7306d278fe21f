/*
 * Parses the page's handshake messages and writes the app's, as flat JSON objects. For reading,
 * readMessage() fills a Members with the raw text of each value and checks the type; readHello()
 * and readRegister() then decode the members they need. Writing starts from an opening brace, and
 * appendMember() relies on that brace to place its commas.
 */
#include "browser/join/handshake.h"

#include <map>
#include <optional>

#include "core/page_proof.h"
#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace nimbrel {

namespace {

ProtocolError unreadable(std::string why) {
  return ProtocolError{ProtocolErrorCode::malformedRequest, std::move(why)};
}

// The members of one object that the handshake reads, each as its last value was written.
class Members {
 public:
  // Reads `text`; false when it is not one well-formed object.
  bool read(std::string_view text) {
    json::ObjectReader reader(text);
    json::Member member;
    while (reader.next(member)) values_[member.name] = member.value;
    // next() also stops at a fault, which only the status tells from a proper end. Members read
    // before the fault stay in values_, and postNonces() makes use of that.
    return reader.status().ok();
  }

  // A missing member and one that is not a string both give nullopt; a caller that must tell them
  // apart asks has() first.
  std::optional<std::string> string(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return json::stringValue(it->second);
  }

  bool has(const std::string& name) const { return values_.contains(name); }

  // Compares the raw JSON text, so the string "true" still has its quotes and does not pass for
  // the boolean.
  std::optional<bool> boolean(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end() || (it->second != "true" && it->second != "false")) {
      return std::nullopt;
    }
    return it->second == "true";
  }

 private:
  // Views into the text being read, which outlives the reader.
  std::map<std::string, std::string_view> values_;
};

// Reads the message and checks its "type" on the WebSocket.
Result<Members> readMessage(std::string_view text, HandshakeTransport transport,
                            std::string_view type) {
  Members members;
  if (!members.read(text)) return unreadable("not one JSON object");
  // A missing type gives nullopt, which equals no text, so it is refused like a wrong one.
  if (transport == HandshakeTransport::socket && members.string("type") != type) {
    return unreadable("expected a message of type " + std::string(type));
  }
  // The values still point into the caller's `text`, which must outlive the returned Members.
  return members;
}

// Checks the form alone; whether the app gave out this nonce is not decided here.
Result<std::string> nonceMember(const Members& members, const std::string& name) {
  std::optional<std::string> nonce = members.string(name);
  if (!nonce || !PageProof::wellFormedNonce(*nonce)) {
    return unreadable("\"" + name + "\" must be 22 base64url characters");
  }
  return *nonce;
}

void appendMember(std::string& out, std::string_view name, std::string_view text) {
  // A size of 1 means that `out` holds just the brace, so the first member gets no comma and later
  // ones do. The name is written without escaping, so it has to be a plain literal.
  out += out.size() == 1 ? "\"" : ",\"";
  out += name;
  out += "\":";
  // Every text here is the app's own (nonces, ids, tokens, integrity) or a page's id it read
  // as UTF-8: always writable.
  json::appendString(out, text);
}

}  // namespace

Result<std::string> Handshake::readHello(std::string_view text, HandshakeTransport transport) {
  Result<Members> members = readMessage(text, transport, "hello");
  if (!members.ok()) return members.error();
  return nonceMember(members.value(), "nonce");
}

Result<RegisterMessage> Handshake::readRegister(std::string_view text,
                                                HandshakeTransport transport) {
  Result<Members> read = readMessage(text, transport, "register");
  if (!read.ok()) return read.error();
  const Members& members = read.value();
  RegisterMessage message;
  // For a socket both nonces stay empty in the message; SocketGreeting uses those it kept.
  if (transport == HandshakeTransport::post) {
    Result<std::string> appNonce = nonceMember(members, "nonce");
    if (!appNonce.ok()) return appNonce.error();
    Result<std::string> pageNonce = nonceMember(members, "cnonce");
    if (!pageNonce.ok()) return pageNonce.error();
    message.appNonce = std::move(appNonce.value());
    message.pageNonce = std::move(pageNonce.value());
  }
  // These strings are all required and are checked in this order, so the error names the first bad
  // one. An empty string passes, as it must for a page that claims no id.
  struct Text {
    const char* name;
    std::string* into;
  } texts[] = {{"proof", &message.proof},
               {"id", &message.page.id},
               {"url", &message.page.url},
               {"title", &message.page.title},
               {"ua", &message.page.userAgent}};
  for (const Text& t : texts) {
    std::optional<std::string> value = members.string(t.name);
    if (!value) return unreadable("\"" + std::string(t.name) + "\" must be a string");
    *t.into = std::move(*value);
  }
  std::optional<bool> hidden = members.boolean("hidden");
  if (!hidden) return unreadable("\"hidden\" must be true or false");
  message.page.hidden = *hidden;
  // How the page joined; connectors made before it said so send none.
  if (members.has("via")) {
    // The member is known to be present, so nullopt can only mean a wrong type here.
    std::optional<std::string> via = members.string("via");
    if (!via) return unreadable("\"via\" must be a string");
    message.page.via = std::move(*via);
  }
  return message;
}

std::optional<std::pair<std::string, std::string>> Handshake::postNonces(std::string_view text) {
  Members members;
  members.read(text);  // what could be read before a fault still counts
  std::optional<std::string> appNonce = members.string("nonce");
  std::optional<std::string> pageNonce = members.string("cnonce");
  // The form of the nonces is not checked: NonceTable::take() itself turns down a malformed one.
  if (!appNonce || !pageNonce) return std::nullopt;
  return std::pair{std::move(*appNonce), std::move(*pageNonce)};
}

std::string Handshake::answer(HandshakeTransport transport, std::string_view appNonce,
                              std::string_view connector, std::string_view proof,
                              std::string_view road) {
  std::string out = "{";
  if (transport == HandshakeTransport::socket) appendMember(out, "type", "challenge");
  appendMember(out, "nonce", appNonce);
  appendMember(out, "connector", connector);
  appendMember(out, "proof", proof);
  appendMember(out, "road", road);
  return out + "}";
}

std::string Handshake::welcome(std::string_view pageID, bool badge) {
  std::string out = "{";
  appendMember(out, "type", "welcome");
  appendMember(out, "id", pageID);
  // appendMember() writes strings only, so the boolean is added by hand. In quotes, "false" would
  // count as true in a script's plain test.
  return out + ",\"badge\":" + (badge ? "true" : "false") + "}";
}

std::string Handshake::registered(std::string_view pageID, std::string_view token,
                                  bool badge) {
  std::string out = "{";
  appendMember(out, "id", pageID);
  appendMember(out, "token", token);
  return out + ",\"badge\":" + (badge ? "true" : "false") + "}";
}

std::string Handshake::refusal(std::string_view why) {
  std::string out = "{";
  appendMember(out, "error", why);
  return out + "}";
}

}  // namespace nimbrel
