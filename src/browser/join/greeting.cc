/*
 * Runs the app's half of the handshake: challenge() turns a hello into a nonce and two proofs, and
 * admit() checks the proof that comes back before it settles the page's id and asks Admission.
 * SocketGreeting::take() drives both over one connection, and the nonces it stores at the first
 * step are what the second step is checked against. The hub is only read here, so a page that is
 * let through still has to be added to it by the caller.
 */
#include "browser/join/greeting.h"

#include "browser/join/admission.h"
#include "browser/connector/connector_script.h"
#include "core/page_proof.h"

namespace nimbrel {

std::string arrivalOrigin(const boost::asio::ip::tcp::endpoint& local) {
  const boost::asio::ip::address address = local.address();
  std::string host = address.to_string();
  // to_string() gives an IPv6 address without brackets, and its colons would run into the one
  // before the port.
  if (address.is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(local.port());
}

Result<Greeting::Challenge> Greeting::challenge(std::string_view text,
                                                HandshakeTransport transport,
                                                const std::string& key, std::string_view arrival,
                                                NonceTable* nonces) {
  Result<std::string> pageNonce = Handshake::readHello(text, transport);
  if (!pageNonce.ok()) return pageNonce.error();
  // The table ties its nonce to this page nonce, so NonceTable::take() later accepts the two only
  // as a pair.
  std::string appNonce = nonces ? nonces->issue(pageNonce.value(), HandshakeClock::now())
                                : PageProof::nonce();
  Challenge challenge{std::move(pageNonce.value()), std::move(appNonce), {}};
  const std::string& connector = ConnectorScript::integrity();
  challenge.answer = Handshake::answer(
      transport, challenge.appNonce, connector,
      PageProof::appProof(key, challenge.pageNonce, challenge.appNonce, connector),
      PageProof::roadProof(key, challenge.pageNonce, challenge.appNonce, arrival));
  return challenge;
}

Status Greeting::admit(RegisterMessage& message, const std::string& key,
                       std::string_view appNonce, std::string_view pageNonce,
                       const RequestSource& source, const PageHub& hub) {
  // The empty key is refused before any comparison, since a proof made with it would show no
  // knowledge of a secret.
  if (key.empty() || !PageProof::pageProofMatches(key, appNonce, pageNonce, message.proof)) {
    return ProtocolError{ProtocolErrorCode::malformedRequest, "wrong proof"};
  }
  // The id first: the origin rules then check the id the page will really hold.
  message.page.id = Admission::pageIDFor(key, source.origin, message.page.id, hub);
  return Admission::admit(source, message.page, hub);
}

SocketGreeting::Step SocketGreeting::take(std::string_view text, const std::string& key,
                                          const RequestSource& source, const PageHub& hub) {
  using Kind = Step::Kind;
  if (!challenged_) {
    Result<Greeting::Challenge> challenge =
        Greeting::challenge(text, HandshakeTransport::socket, key, arrival_);
    // An empty key ends here too, so an answer computed with it is never handed out.
    if (!challenge.ok() || key.empty()) return {};
    challenged_ = true;
    pageNonce_ = std::move(challenge.value().pageNonce);
    appNonce_ = std::move(challenge.value().appNonce);
    return {Kind::answer, std::move(challenge.value().answer), {}};
  }
  // From here on a message must be a register: a second hello fails on its type and is dropped.
  Result<RegisterMessage> given = Handshake::readRegister(text, HandshakeTransport::socket);
  if (!given.ok()) return {};
  RegisterMessage& message = given.value();
  if (Status admitted = Greeting::admit(message, key, appNonce_, pageNonce_, source, hub);
      !admitted.ok()) {
    return {Kind::refuse, admitted.error().message, {}};
  }
  return {Kind::join, {}, std::move(message.page)};
}

}  // namespace nimbrel
