// The messages of the page handshake, on both transports: the page's hello and register, read
// here, and the app's answers, written here. Before a page may join, the app proves that it holds
// the page key (its proof over both nonces and the connector's integrity), and the page proves it
// too (its proof over both nonces); see core/page_proof.h for what is hashed.
//
//   fallback:  POST /hello     {"nonce":Nc}
//                   answer     {"nonce":Na,"connector":C,"proof":<app proof>,"road":<road>}
//              POST /register  {"nonce":Na,"cnonce":Nc,"proof":<page proof>,"id":..,"url":..,
//                               "title":..,"ua":..,"hidden":bool,"via":..}
//                   answer     {"id":ID,"token":T,"badge":bool}   or 403 {"error":...}
//   WebSocket: page {"type":"hello","nonce":Nc}
//              app  {"type":"challenge","nonce":Na,"connector":C,"proof":<app proof>,
//                    "road":<road>}
//              page {"type":"register","proof":..,"id":..,"url":..,"title":..,"ua":..,
//                    "hidden":bool,"via":..}
//              app  {"type":"welcome","id":ID,"badge":bool}
//
// "road" is the road proof over the address the hello arrived at (see PageProof::roadProof): a
// page checks it against the address it asked, so that no program relaying from another address
// passes for the app. "badge" tells the page whether to show its badge (the user's setting); a page that gets none
// shows it.
//
// "via" is how the page says it joined ("snippet", "bookmark"), a string when present; pages of
// connectors made before it send none. The app records it as vouched() settles it.
//
// Each message is one JSON object; unknown members are ignored, and a later member of the same
// name replaces an earlier one (as JSON.parse does). A missing (but for "via") or mistyped
// member, or a nonce that is not 22 base64url characters, makes the message unreadable. Plain
// values and pure functions; any thread may use them.
#ifndef NIMBREL_BROWSER_JOIN_HANDSHAKE_H_
#define NIMBREL_BROWSER_JOIN_HANDSHAKE_H_

#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "browser/join/page_registration.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

// Where a handshake message came from: a POST body (no "type", the register carries both
// nonces) or a WebSocket message (a "type", the nonces are those of the connection).
enum class HandshakeTransport { post, socket };

struct RegisterMessage {
  std::string appNonce;   // "nonce"; posts only
  std::string pageNonce;  // "cnonce"; posts only
  std::string proof;
  PageRegistration page;  // "id" (claimed, may be empty), "url", "title", "ua", "hidden", "via"

  bool operator==(const RegisterMessage&) const = default;
};

struct Handshake {
  // The largest register (and WebSocket hello) the app reads, on either transport.
  static constexpr size_t kMaxMessageBytes = 64 * 1024;
  // The largest POST /hello body.
  static constexpr size_t kMaxHelloBytes = 1024;

  // The page's nonce from its hello.
  static Result<std::string> readHello(std::string_view text, HandshakeTransport transport);
  static Result<RegisterMessage> readRegister(std::string_view text, HandshakeTransport transport);
  // The "nonce" and "cnonce" strings of a POST /register body, whatever else it holds or lacks:
  // a register refused as unreadable still spends the nonce it names.
  static std::optional<std::pair<std::string, std::string>> postNonces(std::string_view text);

  // The app's answer to a hello: a POST /hello body, or the WebSocket's challenge.
  static std::string answer(HandshakeTransport transport, std::string_view appNonce,
                            std::string_view connector, std::string_view proof,
                            std::string_view road);
  static std::string welcome(std::string_view pageID, bool badge);
  // The answer to a POST /register the app took.
  static std::string registered(std::string_view pageID, std::string_view token, bool badge);
  // {"error":why}
  static std::string refusal(std::string_view why);
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_JOIN_HANDSHAKE_H_
