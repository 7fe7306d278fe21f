#include "browser/fallback_requests.h"

#include <utility>

#include "browser/join/admission.h"
#include "browser/join/greeting.h"
#include "browser/join/handshake.h"
#include "browser/intake/page_result.h"
#include "browser/intake/result_intake.h"
#include "browser/http/request_origin.h"

namespace nimbrel {

namespace {

HTTPReply jsonReply(std::string_view status, std::string body) {
  return {status, "application/json", std::move(body)};
}

const HTTPReply kForbidden{"403 Forbidden", "text/plain", "forbidden\n"};

// The intake of the stream `stream`: a post speaks only for the commands sent down it.
std::shared_ptr<ResultIntake> streamIntake(PortState& port, const TokenTable::Binding& stream) {
  return std::make_shared<ResultIntake>(port.hubAccess(),
                                        PageHub::Target{stream.pageID, stream.connection},
                                        ResultIntake::Framing::posts);
}

}  // namespace

HTTPReply FallbackRequests::hello(PortState& port, const HTTPRequest& request,
                                  std::string_view arrival) {
  if (request.body.size() > Handshake::kMaxHelloBytes) {
    return jsonReply("400 Bad Request", Handshake::refusal("too large"));
  }
  Result<Greeting::Challenge> challenge =
      Greeting::challenge(request.body, HandshakeTransport::post, port.admission.key(), arrival,
                          &port.nonces);
  if (!challenge.ok()) {
    return jsonReply("400 Bad Request", Handshake::refusal(challenge.error().message));
  }
  return jsonReply("200 OK", std::move(challenge.value().answer));
}

HTTPReply FallbackRequests::registerPage(PortState& port, const HTTPRequest& request) {
  // Every refusal is a 403 that says why, and spends the nonce the body names: each app nonce
  // gets one register, whatever it holds.
  if (request.body.size() > Handshake::kMaxMessageBytes) {
    return jsonReply("403 Forbidden", Handshake::refusal("too large"));
  }
  Result<RegisterMessage> read = Handshake::readRegister(request.body, HandshakeTransport::post);
  if (!read.ok()) {
    if (auto named = Handshake::postNonces(request.body)) {
      port.nonces.take(named->first, named->second, HandshakeClock::now());
    }
    return jsonReply("403 Forbidden", Handshake::refusal(read.error().message));
  }
  RegisterMessage& message = read.value();
  const bool fresh =
      port.nonces.take(message.appNonce, message.pageNonce, HandshakeClock::now());
  const Status admitted =
      !fresh ? ProtocolError{ProtocolErrorCode::malformedRequest, "unknown, expired or used nonce"}
             : Greeting::admit(message, port.admission.key(), message.appNonce, message.pageNonce,
                               requestSource(request), *port.hub);
  if (!admitted.ok()) {
    return jsonReply("403 Forbidden", Handshake::refusal(admitted.error().message));
  }
  const std::string token = port.tokens.issue({message.page, request.origin}, HandshakeClock::now());
  return jsonReply("200 OK", Handshake::registered(message.page.id, token, port.options.pageBadge));
}

void FallbackRequests::refuseResult(PortState& port, const std::string& token,
                                    std::string_view prefix, const ProtocolError& why) {
  if (std::optional<TokenTable::Binding> stream = port.tokens.bound(token)) {
    streamIntake(port, *stream)->refuse(prefix, why);
  }
}

HTTPReply FallbackRequests::streamPost(PortState& port, RouteAction::Kind kind,
                                       const std::string& token, HTTPRequest& request) {
  using Kind = RouteAction::Kind;
  // A post speaks only for the stream its token opened, and only from that page's origin.
  std::optional<TokenTable::Binding> stream = port.tokens.bound(token);
  if (!stream || (request.origin && request.origin != stream->origin)) return kForbidden;
  if (kind == Kind::takeBye) {
    // The user disconnected the page there: the hub lets go of it, and its stream says goodbye
    // (see EventStream::kDisconnectedByUserEvent). Whatever the body says.
    port.hub->disconnectByUser(stream->pageID, stream->connection);
    return {"204 No Content", "", ""};
  }
  if (kind == Kind::takeResult) {
    // The body lives as long as its read, which may be on another thread.
    auto body = std::make_shared<const std::string>(std::move(request.body));
    streamIntake(port, *stream)->take(*port.loop, *body, body, nullptr);
  } else {
    const PageMessage message = readPageMessage(request.body);
    if (message.read.ok() && message.hidden) port.hub->setHidden(stream->pageID, *message.hidden);
  }
  return {"200 OK", "", ""};
}

}  // namespace nimbrel
