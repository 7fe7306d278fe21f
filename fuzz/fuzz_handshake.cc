// The page handshake's messages, hello and register, as a POST body or a WebSocket message, from
// whoever reaches the port. Whatever the readers take must be what the text says: members that
// are valid UTF-8, nonces of the one shape, and the app's answers written from them readable
// again as the same values. The nonces a refused register names are taken to the nonce table,
// which must refuse any it did not give, and a request line's token is read without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/join/handshake.h"
#include "browser/join/handshake_tables.h"
#include "browser/http/http_request.h"
#include "core/page_proof.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace {

using nimbrel::Handshake;
using nimbrel::HandshakeTransport;

void check(bool holds) {
  if (!holds) std::abort();
}

// The string member `name` of the app's own message `text`, which must read back whole.
std::string member(const std::string& text, const std::string& name) {
  nimbrel::json::ObjectReader reader(text);
  nimbrel::json::Member m;
  std::string found;
  while (reader.next(m)) {
    if (m.name == name) found = nimbrel::json::stringValue(m.value).value();
  }
  check(reader.status().ok());
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // One table for the whole run, with one nonce it really gave: nothing else may pass.
  static nimbrel::NonceTable nonces;
  static const auto given = nimbrel::HandshakeClock::now();
  static const std::string pageNonce(22, 'A');
  static const std::string good = nonces.issue(pageNonce, given);
  if (auto named = Handshake::postNonces(text)) {
    check(nimbrel::utf8::isValid(named->first) && nimbrel::utf8::isValid(named->second));
    const bool ours = named->first == good && named->second == pageNonce;
    if (!ours) check(!nonces.take(named->first, named->second, given));
  }
  const std::string token = nimbrel::requestLineQueryItem(text, "token");
  check(token.empty() || text.find("\r\n") != std::string_view::npos);
  for (const HandshakeTransport transport : {HandshakeTransport::post, HandshakeTransport::socket}) {
    nimbrel::Result<std::string> nonce = Handshake::readHello(text, transport);
    if (nonce.ok()) check(nimbrel::PageProof::wellFormedNonce(nonce.value()));

    nimbrel::Result<nimbrel::RegisterMessage> message = Handshake::readRegister(text, transport);
    if (!message.ok()) continue;
    const nimbrel::RegisterMessage& m = message.value();
    for (const std::string* value : {&m.proof, &m.page.id, &m.page.url, &m.page.title,
                                     &m.page.userAgent, &m.page.via}) {
      check(nimbrel::utf8::isValid(*value));
    }
    if (transport == HandshakeTransport::post) {
      check(nimbrel::PageProof::wellFormedNonce(m.appNonce));
      check(nimbrel::PageProof::wellFormedNonce(m.pageNonce));
    } else {
      check(m.appNonce.empty() && m.pageNonce.empty());
    }
    // What the app writes back with a page's id reads as that id.
    check(member(Handshake::welcome(m.page.id, true), "id") == m.page.id);
    check(member(Handshake::registered(m.page.id, "t", false), "id") == m.page.id);
  }
  return 0;
}
