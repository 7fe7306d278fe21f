#include "browser/http_session.h"

#include <algorithm>
#include <array>

#include <boost/asio/write.hpp>

#include "browser/base/limits.h"
#include "browser/base/response_head.h"
#include "browser/fallback_requests.h"
#include "browser/join/greeting.h"
#include "browser/page_doors.h"
#include "browser/intake/oversized_result.h"
#include "browser/http/request_origin.h"

namespace nimbrel {

namespace asio = boost::asio;
using asio::ip::tcp;

HTTPSession::HTTPSession(std::shared_ptr<PortState> port, tcp::socket socket)
    : port_(std::move(port)), socket_(std::move(socket)), bytes_(port_->unprovenPool) {}

bool HTTPSession::headIsProven() const {
  const HTTPRequest* head = reader_.head();
  // A post that names the token of a live stream: that stream's page proved the key.
  return head && port_->tokens.bound(queryItem(*head, "token")).has_value();
}

bool HTTPSession::isResultPost() const {
  const HTTPRequest* head = reader_.head();
  return head && head->method == "POST" && head->path == "/result";
}

void HTTPSession::readRequest() {
  // Waits for bytes before making room for them, so that an idle connection holds no buffer.
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       if (!self->port_->alive) return;
                       if (ec) {
                         self->close();
                         return;
                       }
                       self->readAvailable();
                     });
}

void HTTPSession::recognizePage() {
  // The request line of a post, token included, is well under this; a longer one is read the
  // ordinary way.
  std::array<char, 256> line;
  boost::system::error_code ec;
  const size_t n = socket_.receive(asio::buffer(line), tcp::socket::message_peek, ec);
  if (ec) return;
  const std::string_view bytes(line.data(), n);
  if (bytes.find("\r\n") == std::string_view::npos && n < line.size()) return;  // wait for more
  looked_ = true;
  const std::string token = requestLineQueryItem(bytes, "token");
  if (token.empty() || !port_->tokens.bound(token)) return;
  bytes_.moveTo(port_->budget);  // nothing held yet: it cannot be refused
  bytes_.setTaker(ByteBudget::Taker::page);
  proven_ = true;
}

bool HTTPSession::holdOrWait(size_t bytes) {
  if (bytes_.resize(bytes)) {
    stopWaiting();
    return true;
  }
  // One wait for the whole request, however often it stops for room.
  const auto now = std::chrono::steady_clock::now();
  if (proven_ && waitEnds_ == std::chrono::steady_clock::time_point{}) {
    waitEnds_ = now + port_->budget->pageWait();
  }
  if (!proven_ || now >= waitEnds_) {
    stopWaiting();
    refuse(resultRefusedBusy());
    return false;
  }
  if (!waiting_) {
    waiting_ = true;
    port_->budget->beginWait();
    if (!waitTimer_) waitTimer_.emplace(port_->loop->context());
  }
  waitTimer_->expires_after(std::chrono::milliseconds(10));
  waitTimer_->async_wait([self = shared_from_this(), bytes](boost::system::error_code ec) {
    if (ec || !self->port_->alive || !self->waiting_) return;
    if (self->holdOrWait(bytes)) self->readRequest();  // reads on once the socket has more
  });
  return false;
}

void HTTPSession::stopWaiting() {
  if (!waiting_) return;
  waiting_ = false;
  port_->budget->endWait();
}

void HTTPSession::readAvailable() {
  boost::system::error_code ec;
  if (!looked_ && buffer_.empty()) recognizePage();
  // At least one byte, so that the end of the stream is seen as such.
  const size_t room = std::clamp<size_t>(socket_.available(ec), 1, kReadChunk);
  const size_t before = buffer_.size();
  if (!holdOrWait(std::max(bytes_.bytes(), before + room))) return;
  buffer_.resize(before + room);
  // The socket is readable: this returns at once.
  const size_t n = socket_.read_some(asio::buffer(buffer_.data() + before, room), ec);
  buffer_.resize(before + n);
  // Parse before looking at the error: a request that arrived whole just before the peer
  // ended its side is still answered.
  // The bytes are freed before the hold lets go of them, so that a trim can return them.
  if (std::optional<HTTPRequest> request = reader_.take(buffer_)) {
    act(*request);
    request.reset();
    buffer_ = std::string();
    bytes_.clear();
    return;
  }
  if (ec || buffer_.size() > kMaxRequestBytes) {
    // Gone, or a head that never ends.
    buffer_ = std::string();
    bytes_.clear();
    close();
    return;
  }
  if (std::optional<uint64_t> expected = reader_.expectedSize()) {
    if (!admitBody(*expected)) return;
    if (*expected > kMaxRequestBytes) {
      // Too large to take. A result's command ends now rather than at its timeout; its id is
      // at the start of the body, which may still be on its way.
      if (isResultPost() && buffer_.size() < *reader_.headSize() + kResultPrefixBytes) {
        readRequest();
      } else {
        refuse(resultTooLarge());
      }
      return;
    }
    // Room for the announced request, once, instead of growing piece by piece. Not for an
    // unproven one: it holds what it sent, so that announcing alone takes nothing from the pool.
    if (proven_) {
      if (!holdOrWait(static_cast<size_t>(*expected))) return;
      buffer_.reserve(static_cast<size_t>(*expected));
    }
  }
  readRequest();
}

bool HTTPSession::admitBody(uint64_t expected) {
  if (proven_) return true;
  if (headIsProven()) {
    if (!bytes_.moveTo(port_->budget)) {
      refuse(resultRefusedBusy());
      return false;
    }
    proven_ = true;
    return true;
  }
  if (expected - *reader_.headSize() <= port_->options.limits.unprovenBodyBytes) return true;
  refuseUnproven();
  return false;
}

void HTTPSession::refuseUnproven() {
  // A post that needs a stream's token and lacks a live one is refused for that; past the size
  // limit, or on a route any client may use, no token would help: too large.
  const HTTPRequest& head = *reader_.head();
  const bool needsToken = head.method == "POST" && (head.path == "/result" ||
                                                    head.path == "/visibility" ||
                                                    head.path == "/bye");
  if (*reader_.expectedSize() <= kMaxRequestBytes && needsToken) {
    answerEarly("403 Forbidden", "forbidden\n");
  } else {
    answerEarly("413 Content Too Large", "too large\n");
  }
}

void HTTPSession::refuseFull() {
  refused_ = true;
  respond("503 Service Unavailable", "text/plain",
          "Nimbrel holds its most connections (" +
              std::to_string(port_->connections->capacity()) + "); try again shortly\n",
          {"Retry-After: 1"});
}

void HTTPSession::answerEarly(std::string_view status, std::string_view body) {
  buffer_ = std::string();
  bytes_.clear();
  refused_ = true;
  respond(status, "text/plain", body);
}

void HTTPSession::refuse(const ProtocolError& why) {
  const HTTPRequest* head = reader_.head();
  if (isResultPost() && (!head->host || isLoopbackHost(*head->host))) {
    std::string_view body = std::string_view(buffer_);
    body.remove_prefix(std::min(body.size(), *reader_.headSize()));
    FallbackRequests::refuseResult(*port_, queryItem(*head, "token"), body, why);
  }
  answerEarly("413 Content Too Large", "too large\n");
}

void HTTPSession::act(HTTPRequest& request) {
  using Kind = RouteAction::Kind;
  RouteAction action = route(request, {port_->options.webSockets});
  switch (action.kind) {
    case Kind::respond:
      respond(action.status, action.contentType, action.omitBody ? "" : action.body,
              std::move(action.headers), action.omitBody ? action.body.size() : 0);
      return;
    case Kind::hello: {
      boost::system::error_code ec;
      respond(FallbackRequests::hello(*port_, request, arrivalOrigin(socket_.local_endpoint(ec))));
      return;
    }
    case Kind::registerPage:
      respond(FallbackRequests::registerPage(*port_, request));
      return;
    case Kind::openEventStream:
      if (!PageDoors::openEventStream(*port_, socket_, request, action.token, *this)) {
        respond("403 Forbidden", "text/plain", "forbidden\n");
      }
      return;
    case Kind::openWebSocket:
      PageDoors::openWebSocket(*port_, std::move(socket_), request, *this);
      return;
    case Kind::takeResult:
    case Kind::takeVisibility:
    case Kind::takeBye:
      respond(FallbackRequests::streamPost(*port_, action.kind, action.token, request));
      return;
  }
}

void HTTPSession::respond(HTTPReply reply) {
  std::vector<std::string> headers;
  // Handshake answers carry a fresh nonce or token each time.
  if (reply.contentType == "application/json") headers.push_back("Cache-Control: no-store");
  respond(reply.status, reply.contentType, reply.body, std::move(headers));
}

void HTTPSession::respond(std::string_view status, std::string_view contentType,
                          std::string_view body, std::vector<std::string> headers,
                          size_t omittedBytes) {
  if (!contentType.empty()) headers.push_back("Content-Type: " + std::string(contentType));
  headers.push_back("Content-Length: " + std::to_string(body.size() + omittedBytes));
  headers.push_back("Connection: close");
  auto response = std::make_shared<std::string>(responseHead(status, headers));
  *response += body;
  asio::async_write(socket_, asio::buffer(*response),
                    [self = shared_from_this(), response](boost::system::error_code ec, size_t) {
                      if (self->refused_ && !ec) {
                        self->linger();
                      } else {
                        self->close();
                      }
                    });
}

void HTTPSession::close() {
  stopWaiting();
  if (waitTimer_) waitTimer_->cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void HTTPSession::linger() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  thread_local std::array<char, 16384> discarded;
  socket_.async_read_some(asio::buffer(discarded),
                          [self = shared_from_this()](boost::system::error_code ec, size_t) {
                            if (ec) {
                              self->close();
                            } else {
                              self->linger();
                            }
                          });
}

}  // namespace nimbrel
