#include "browser/websocket_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/version.hpp>

#include "browser/admission.h"
#include "browser/command_message.h"
#include "browser/oversized_result.h"
#include "browser/page_result.h"

namespace nimbrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

std::string queryItem(const HTTPRequest& request, const char* name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? std::string() : it->second;
}

// The upgrade request as Beast reads it, rebuilt from the parsed request.
http::request<http::empty_body> upgradeRequest(const HTTPRequest& request) {
  http::request<http::empty_body> out{http::verb::get, "/ws", 11};
  auto copy = [&](http::field field, const std::optional<std::string>& value) {
    if (value) out.set(field, *value);
  };
  copy(http::field::host, request.host);
  copy(http::field::origin, request.origin);
  copy(http::field::upgrade, request.upgrade);
  copy(http::field::connection, request.connection);
  copy(http::field::sec_websocket_key, request.webSocketKey);
  copy(http::field::sec_websocket_version, request.webSocketVersion);
  return out;
}

}  // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<ListenerLoop> loop,
                                   asio::ip::tcp::socket socket, HubAccess hub, Options options)
    : loop_(std::move(loop)),
      ws_(std::move(socket)),
      ping_(loop_->context()),
      hub_(std::move(hub)),
      options_(options),
      held_(options_.budget) {}

bool WebSocketSession::isOpen() const {
  std::lock_guard guard(lock_);
  return open_;
}

void WebSocketSession::start(const HTTPRequest& request) {
  id_ = queryItem(request, "id");
  url_ = queryItem(request, "url");
  title_ = queryItem(request, "title");
  userAgent_ = queryItem(request, "ua");
  hidden_ = queryItem(request, "hidden") == "true";

  // The limit is checked here rather than by Beast, which would refuse a frame by its header
  // alone: the start of an oversized result names the command to end.
  ws_.read_message_max(0);
  ws_.text(true);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "Nimbrel");
  }));
  // Any frame from the page, its pongs included, shows that it is still there. A close frame
  // means it is leaving: it is dropped at once, without waiting for the end of the connection,
  // which the page may hold open after the closing handshake.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    answered_ = true;
    if (kind == websocket::frame_type::close) unregister();
  });

  auto upgrade = std::make_shared<http::request<http::empty_body>>(upgradeRequest(request));
  ws_.async_accept(*upgrade, [self = shared_from_this(), upgrade](beast::error_code ec) {
    if (ec || self->ended_) {
      self->end(false);
      return;
    }
    self->onAccepted();
  });
}

void WebSocketSession::onAccepted() {
  std::shared_ptr<PageHub> hub = hub_();
  if (!hub) {
    end(false);
    return;
  }
  {
    std::lock_guard guard(lock_);
    open_ = true;
  }
  connection_ = hub->connect(id_, url_, title_, userAgent_, hidden_, shared_from_this());
  if (connection_ == 0) {
    // Another connection holds the id: the page picks one of its own and comes back.
    {
      std::lock_guard guard(lock_);
      open_ = false;
    }
    const websocket::close_reason reason(static_cast<websocket::close_code>(kIdInUseCode),
                                         "id in use");
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->end(false); });
    // The page's answer to the close frame is not waited for long.
    ping_.expires_after(std::chrono::seconds(1));
    ping_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->end(false);
    });
    return;
  }
  registered_ = true;
  armPing();
  read();
}

void WebSocketSession::armPing() {
  ping_.expires_after(options_.pingInterval);
  ping_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->ended_ || self->closing_) return;
    if (!self->answered_) {
      // Nothing came back since the last ping: the page is gone or frozen.
      self->end(true);
      return;
    }
    // One ping at a time: one still on its way (behind a long message) is not repeated.
    if (!self->pinging_) {
      self->answered_ = false;
      self->pinging_ = true;
      self->ws_.async_ping({}, [self](beast::error_code ec) {
        self->pinging_ = false;
        if (ec) self->end(true);
      });
    }
    self->armPing();
  });
}

void WebSocketSession::read() {
  ws_.async_read_some(readBuffer_, kReadChunk, [self = shared_from_this()](beast::error_code ec,
                                                                           size_t) {
    if (self->ended_) return;
    if (ec) {
      // The page closed, went silent, broke the framing or sent too much: the page is gone.
      self->dropMessage();
      self->end(true);
      return;
    }
    self->answered_ = true;
    if (self->readBuffer_.size() > self->options_.maxMessageBytes) {
      self->refuse(kResultTooLarge);
      return;
    }
    // What the buffer has taken from the heap, which grows by doubling, not just its bytes.
    if (!self->held_.resize(self->readBuffer_.capacity())) {
      self->refuse(kResultRefusedBusy);
      return;
    }
    if (!self->ws_.is_message_done()) {
      self->read();
      return;
    }
    if (self->ws_.got_text()) self->takeMessage();
    self->dropMessage();
    self->read();
  });
}

void WebSocketSession::dropMessage() {
  readBuffer_.clear();
  // An idle page keeps no buffer sized for its largest message.
  if (readBuffer_.capacity() > kReadChunk) readBuffer_.shrink_to_fit();
  held_.clear();
}

void WebSocketSession::refuse(std::string_view resultError) {
  if (std::shared_ptr<PageHub> hub = hub_()) {
    const auto data = readBuffer_.cdata();
    endUnreadableResult(*hub, std::string_view(static_cast<const char*>(data.data()), data.size()),
                        resultError, [&](const std::string& commandID) {
                          return Admission::mayAnswerOnSocket(*hub, commandID, id_, connection_);
                        });
  }
  dropMessage();
  unregister();
  // Says why in a close frame, but waits for no answer: a page that sends too much may well
  // not read either.
  ws_.async_close(websocket::close_code::too_big,
                  [self = shared_from_this()](beast::error_code) { self->end(true); });
  ping_.expires_after(std::chrono::seconds(1));
  ping_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->end(true);
  });
}

void WebSocketSession::takeMessage() {
  std::shared_ptr<PageHub> hub = hub_();
  if (!hub) return;
  const auto text = [](const beast::flat_buffer& buffer) {
    const auto data = buffer.cdata();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  };
  if (readBuffer_.size() < kReadAwayBytes) {
    handleMessage(*hub, id_, connection_, text(readBuffer_));
    return;
  }
  // A large result is read on another thread, in the buffer it arrived in, still counted
  // against the budget; the next message is read into a fresh buffer.
  auto buffer = std::make_shared<beast::flat_buffer>(std::move(readBuffer_));
  readBuffer_ = beast::flat_buffer();
  auto hold = std::make_shared<ByteBudget::Hold>(options_.budget);
  held_.clear();
  (void)hold->resize(buffer->size());
  readAway([hub = std::move(hub), pageID = id_, connection = connection_, buffer, hold, text] {
    handleMessage(*hub, pageID, connection, text(*buffer));
  });
}

void WebSocketSession::handleMessage(PageHub& hub, const std::string& pageID, int64_t connection,
                                     std::string_view text) {
  const PageMessage message = readPageMessage(text);
  if (message.type == "visibility") {
    if (message.hidden) hub.setHidden(pageID, *message.hidden);
    return;
  }
  if (message.type != "result" || !message.commandID) return;
  // The socket speaks only for the commands it carried.
  if (!Admission::mayAnswerOnSocket(hub, *message.commandID, pageID, connection)) return;
  deliverPageResult(hub, message);
}

bool WebSocketSession::send(std::string_view commandID, std::string_view code) {
  if (!isOpen()) return false;
  std::string data = commandMessage(commandID, code);
  if (loop_->onLoopThread()) {
    enqueue(std::move(data));
  } else {
    // Weak: a message handed over while the listener shuts down must not keep the session (and
    // with it the loop) alive from inside the loop's own queue.
    asio::post(loop_->context(), [weak = weak_from_this(), data = std::move(data)]() mutable {
      if (auto self = weak.lock()) self->enqueue(std::move(data));
    });
  }
  return true;
}

void WebSocketSession::enqueue(std::string text) {
  if (ended_ || closing_) return;
  queue_.push_back(std::move(text));
  if (!writing_) writeNext();
}

void WebSocketSession::writeNext() {
  writing_ = true;
  ws_.async_write(asio::buffer(queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, size_t) {
                    self->queue_.pop_front();
                    if (ec) {
                      self->writing_ = false;
                      self->queue_.clear();
                      self->end(true);
                      return;
                    }
                    if (self->queue_.empty() || self->ended_) {
                      self->writing_ = false;
                      return;
                    }
                    self->writeNext();
                  });
}

bool WebSocketSession::closeGracefully() {
  // A close frame can go only between writes; the session then takes nothing more.
  if (!registered_ || ended_ || closing_ || writing_ || pinging_) return false;
  closing_ = true;
  {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  ping_.cancel();
  ws_.async_close(websocket::close_code::going_away,
                  [self = shared_from_this()](beast::error_code) { self->end(true); });
  return true;
}

void WebSocketSession::shutdown() { end(false); }

void WebSocketSession::end(bool notify) {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close(ignored);
  ping_.cancel();
  if (notify) unregister();
}

void WebSocketSession::unregister() {
  {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  if (!registered_) return;
  registered_ = false;
  if (std::shared_ptr<PageHub> hub = hub_()) hub->disconnect(id_, connection_);
}

}  // namespace nimbrel
