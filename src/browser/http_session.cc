#include "browser/http_session.h"

#include <algorithm>
#include <array>

#include <boost/asio/write.hpp>

#include "browser/event_stream.h"
#include "browser/oversized_result.h"
#include "browser/page_result.h"
#include "browser/request_origin.h"
#include "browser/websocket_session.h"

namespace nimbrel {

namespace asio = boost::asio;
using asio::ip::tcp;

HTTPSession::HTTPSession(std::shared_ptr<PortState> port, tcp::socket socket)
    : port_(std::move(port)), socket_(std::move(socket)), bytes_(port_->budget) {}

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

void HTTPSession::readAvailable() {
  constexpr size_t kReadChunk = BrowserListener::kReadChunk;
  constexpr size_t kMaxRequestBytes = BrowserListener::kMaxRequestBytes;
  boost::system::error_code ec;
  // At least one byte, so that the end of the stream is seen as such.
  const size_t room = std::clamp<size_t>(socket_.available(ec), 1, kReadChunk);
  const size_t before = buffer_.size();
  if (!bytes_.resize(std::max(bytes_.bytes(), before + room))) {
    refuse(kResultRefusedBusy);
    return;
  }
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
    if (*expected > kMaxRequestBytes) {
      // Too large to take. A result's command ends now rather than at its timeout; its id is
      // at the start of the body, which may still be on its way.
      if (isResultPost() && buffer_.size() < *reader_.headSize() + kResultPrefixBytes) {
        readRequest();
      } else {
        refuse(kResultTooLarge);
      }
      return;
    }
    // Room for the announced request, once, instead of growing piece by piece.
    if (!bytes_.resize(static_cast<size_t>(*expected))) {
      refuse(kResultRefusedBusy);
      return;
    }
    buffer_.reserve(static_cast<size_t>(*expected));
  }
  readRequest();
}

void HTTPSession::refuse(std::string_view resultError) {
  const HTTPRequest* head = reader_.head();
  if (isResultPost() && (!head->host || isLoopbackHost(*head->host)) &&
      port_->admission.hasKey(queryItem(*head, "key"))) {
    std::string_view body = std::string_view(buffer_);
    body.remove_prefix(std::min(body.size(), *reader_.headSize()));
    PageHub& hub = *port_->hub;
    endUnreadableResult(hub, body, resultError, [&](const std::string& commandID) {
      return Admission::mayAnswerPost(requestSource(*head), hub, commandID);
    });
  }
  buffer_ = std::string();
  bytes_.clear();
  refused_ = true;
  respond("413 Content Too Large", "text/plain", "too large\n");
}

void HTTPSession::act(HTTPRequest& request) {
  using Kind = RouteAction::Kind;
  RouteAction action = route(request, {port_->options.webSockets, &port_->admission});
  const RequestSource source = requestSource(request);
  const bool opensPage = action.kind == Kind::openEventStream || action.kind == Kind::openWebSocket;
  if (opensPage) {
    // Kept under the address its browser vouched for, and counted under its origin.
    std::optional<PageRegistration> page;
    if (Admission::mayRegister(source, action.page, *port_->hub)) {
      page = vouched(std::move(action.page), source);
    }
    if (page) {
      action.page = std::move(*page);
    } else {
      action = RouteAction::forbidden();
    }
  }
  switch (action.kind) {
    case Kind::respond:
      respond(action.status, action.contentType, action.body, std::move(action.headers));
      return;
    case Kind::openEventStream:
      openEventStream(action.page);
      return;
    case Kind::openWebSocket:
      openWebSocket(request, std::move(action.page));
      return;
    case Kind::takeResult:
      takeResultPost(port_->hub, source, std::move(request.body));
      respond("200 OK", "", "");
      return;
    case Kind::takeVisibility:
      takeVisibilityPost(*port_->hub, source, request.body);
      respond("200 OK", "", "");
      return;
  }
}

void HTTPSession::respond(std::string_view status, std::string_view contentType,
                          std::string_view body, std::vector<std::string> headers) {
  if (!contentType.empty()) headers.push_back("Content-Type: " + std::string(contentType));
  headers.push_back("Content-Length: " + std::to_string(body.size()));
  headers.push_back("Connection: close");
  auto response = std::make_shared<std::string>(BrowserListener::head(status, headers));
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

void HTTPSession::openEventStream(const PageRegistration& page) {
  auto stream = std::make_shared<EventStream>(port_->loop, std::move(socket_), port_->hubAccess(),
                                              port_->options.pingInterval);
  port_->loop->track(stream);
  port_->connections->handOver(this, stream);
  stream->start(page);
}

void HTTPSession::openWebSocket(const HTTPRequest& request, PageRegistration page) {
  auto session = std::make_shared<WebSocketSession>(
      port_->loop, std::move(socket_), port_->hubAccess(),
      WebSocketSession::Options{port_->options.pingInterval, BrowserListener::kMaxRequestBytes,
                                port_->budget});
  port_->loop->track(session);
  port_->connections->handOver(this, session);
  session->start(request, std::move(page));
}

void HTTPSession::close() {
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
