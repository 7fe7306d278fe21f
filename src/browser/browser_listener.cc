#include "browser/browser_listener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "browser/admission.h"
#include "browser/connector_script.h"
#include "browser/event_stream.h"
#include "browser/http_request.h"
#include "browser/listener_loop.h"
#include "browser/oversized_result.h"
#include "browser/page_result.h"
#include "browser/request_origin.h"
#include "browser/websocket_session.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool isResultPost(const HTTPRequestReader& reader) {
  const HTTPRequest* head = reader.head();
  return head && head->method == "POST" && head->path == "/result";
}

// One accepted connection while its request is read and answered. An event stream takes over
// its socket.
class Connection : public LoopObject, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ListenerLoop> loop, tcp::socket socket,
             std::shared_ptr<ByteBudget> budget)
      : loop_(std::move(loop)), socket(std::move(socket)), bytes(std::move(budget)) {}

  void shutdown() override { close(); }

  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Ends the connection after a refusal that the client may still be sending into: closing
  // with unread bytes would reset the connection, and the client could lose the answer. So
  // only our side ends; what still comes is dropped until the client ends too (the connection
  // deadline bounds the wait).
  void linger() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    thread_local std::array<char, 16384> discarded;
    socket.async_read_some(asio::buffer(discarded),
                           [self = shared_from_this()](boost::system::error_code ec, size_t) {
                             if (ec) {
                               self->close();
                             } else {
                               self->linger();
                             }
                           });
  }

 private:
  std::shared_ptr<ListenerLoop> loop_;  // declared first: the socket must go before the loop

 public:
  // Loop thread only.
  tcp::socket socket;  // moved into an EventStream when the request opens one
  std::string buffer;  // the bytes read so far
  HTTPRequestReader reader;
  ByteBudget::Hold bytes;  // what the buffer holds, or is about to
  bool refused = false;    // answered before its request was read whole
};

// Reads a posted result and hands it to the hub. Any thread.
void acceptResult(PageHub& hub, const std::optional<std::string>& origin, std::string_view body) {
  const PageMessage result = readPageMessage(body);
  if (!result.commandID || !Admission::mayAnswerPost(origin, hub, *result.commandID)) return;
  deliverPageResult(hub, result);
}

}  // namespace

class BrowserListener::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<PageHub> hub, Options options)
      : loop(std::make_shared<ListenerLoop>()),
        hub(std::move(hub)),
        admission(options.pageKey),
        options(std::move(options)),
        budget(std::make_shared<ByteBudget>(this->options.limits.byteBudget)),
        connections(std::make_shared<ConnectionTable>(loop->context(),
                                                      this->options.limits.maxConnections,
                                                      this->options.limits.requestDeadline)) {}

  // Runs `task` on the loop and waits for it. Not from the loop thread.
  template <typename Task>
  void runOnLoop(Task task) {
    std::promise<void> done;
    asio::post(loop->context(), [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  void accept(std::shared_ptr<tcp::acceptor> acceptor);
  void readRequest(std::shared_ptr<Connection> connection);
  void readAvailable(const std::shared_ptr<Connection>& connection);
  // A request that passes the size limit or the byte budget: answered 413, its bytes freed.
  void refuse(const std::shared_ptr<Connection>& connection, std::string_view resultError);
  void route(const std::shared_ptr<Connection>& connection, HTTPRequest& request);
  void respond(const std::shared_ptr<Connection>& connection, std::string_view status,
               std::string_view contentType, std::string body,
               std::vector<std::string> extraHeaders = {});
  void openEvents(const std::shared_ptr<Connection>& connection, const HTTPRequest& request);
  void openWebSocket(const std::shared_ptr<Connection>& connection, const HTTPRequest& request);
  // Takes the body of `request`: a large one is read on another thread.
  void receiveResult(HTTPRequest& request);
  void receiveVisibility(const HTTPRequest& request);

  std::shared_ptr<ListenerLoop> loop;
  std::shared_ptr<PageHub> hub;
  const Admission admission;
  Options options;
  std::shared_ptr<ByteBudget> budget;
  std::shared_ptr<ConnectionTable> connections;  // loop thread only
  std::atomic<uint16_t> localPort{0};
  // Loop thread only.
  bool alive = true;
  std::shared_ptr<tcp::acceptor> acceptor;
};

BrowserListener::BrowserListener(std::shared_ptr<PageHub> hub, uint16_t port)
    : BrowserListener(std::move(hub), port, Options{}) {}

BrowserListener::BrowserListener(std::shared_ptr<PageHub> hub, uint16_t port, Options options)
    : port_(port), core_(std::make_shared<Core>(std::move(hub), std::move(options))) {}

BrowserListener::~BrowserListener() {
  core_->runOnLoop([core = core_.get()] {
    core->alive = false;
    core->connections->shutdown();
    if (core->acceptor) {
      boost::system::error_code ignored;
      core->acceptor->close(ignored);
      core->acceptor.reset();
    }
  });
  // Pages hear that the app goes away, so that their browsers let them back in at once when it
  // returns (Firefox holds back WebSockets to an address whose last ones ended abruptly).
  core_->loop->shutdown(kGoodbyeGrace);
}

uint16_t BrowserListener::localPort() const { return core_->localPort.load(); }

void BrowserListener::start() {
  auto acceptor = std::make_shared<tcp::acceptor>(core_->loop->context());
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  // Lets the port be taken again at once after an earlier listener closed; Linux still refuses
  // it while another socket listens there.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    throw ProtocolException(ProtocolError{
        ProtocolErrorCode::internalFailure,
        "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + ec.message()});
  }
  core_->localPort = acceptor->local_endpoint(ec).port();
  core_->runOnLoop([core = core_, acceptor] {
    if (core->acceptor) core->acceptor->close();
    core->acceptor = acceptor;
    core->accept(acceptor);
  });
}

void BrowserListener::stop() {
  core_->runOnLoop([core = core_.get()] {
    if (!core->acceptor) return;
    boost::system::error_code ignored;
    core->acceptor->close(ignored);
    core->acceptor.reset();
  });
  core_->localPort = 0;
}

std::string BrowserListener::head(std::string_view status,
                                  const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out +=
      "\r\nAccess-Control-Allow-Origin: *"
      "\r\nAccess-Control-Allow-Headers: *"
      "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
  for (const std::string& line : headers) {
    out += line;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

void BrowserListener::Core::accept(std::shared_ptr<tcp::acceptor> acceptor) {
  acceptor->async_accept(
      [self = shared_from_this(), acceptor](boost::system::error_code ec, tcp::socket socket) {
        if (!self->alive || !acceptor->is_open()) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of descriptors: wait a moment instead of spinning, then take connections again.
          auto timer = std::make_shared<asio::steady_timer>(self->loop->context(),
                                                            std::chrono::milliseconds(100));
          timer->async_wait([self, acceptor, timer](boost::system::error_code) {
            if (self->alive && acceptor->is_open()) self->accept(acceptor);
          });
          return;
        }
        if (!ec) {
          // Commands and results are small writes that must leave at once, not wait for the
          // acknowledgement of the previous one.
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto connection =
              std::make_shared<Connection>(self->loop, std::move(socket), self->budget);
          self->loop->track(connection);
          if (self->connections->admit(connection)) self->readRequest(std::move(connection));
        }
        self->accept(acceptor);
      });
}

void BrowserListener::Core::readRequest(std::shared_ptr<Connection> connection) {
  // Waits for bytes before making room for them, so that an idle connection holds no buffer.
  connection->socket.async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this(), connection](boost::system::error_code ec) {
        if (!self->alive) return;
        if (ec) {
          connection->close();
          return;
        }
        self->readAvailable(connection);
      });
}

void BrowserListener::Core::readAvailable(const std::shared_ptr<Connection>& connection) {
  std::string& buffer = connection->buffer;
  boost::system::error_code ec;
  // At least one byte, so that the end of the stream is seen as such.
  const size_t room = std::clamp<size_t>(connection->socket.available(ec), 1, kReadChunk);
  const size_t before = buffer.size();
  if (!connection->bytes.resize(std::max(connection->bytes.bytes(), before + room))) {
    refuse(connection, kResultRefusedBusy);
    return;
  }
  buffer.resize(before + room);
  // The socket is readable: this returns at once.
  const size_t n = connection->socket.read_some(asio::buffer(buffer.data() + before, room), ec);
  buffer.resize(before + n);
  // Parse before looking at the error: a request that arrived whole just before the peer
  // ended its side is still answered.
  // The bytes are freed before the hold lets go of them, so that a trim can return them.
  if (std::optional<HTTPRequest> request = connection->reader.take(buffer)) {
    route(connection, *request);
    request.reset();
    buffer = std::string();
    connection->bytes.clear();
    return;
  }
  if (ec || buffer.size() > kMaxRequestBytes) {
    // Gone, or a head that never ends.
    buffer = std::string();
    connection->bytes.clear();
    connection->close();
    return;
  }
  if (std::optional<uint64_t> expected = connection->reader.expectedSize()) {
    if (*expected > kMaxRequestBytes) {
      // Too large to take. A result's command ends now rather than at its timeout; its id is
      // at the start of the body, which may still be on its way.
      if (isResultPost(connection->reader) &&
          buffer.size() < *connection->reader.headSize() + kResultPrefixBytes) {
        readRequest(connection);
      } else {
        refuse(connection, kResultTooLarge);
      }
      return;
    }
    // Room for the announced request, once, instead of growing piece by piece.
    if (!connection->bytes.resize(static_cast<size_t>(*expected))) {
      refuse(connection, kResultRefusedBusy);
      return;
    }
    buffer.reserve(static_cast<size_t>(*expected));
  }
  readRequest(connection);
}

void BrowserListener::Core::refuse(const std::shared_ptr<Connection>& connection,
                                   std::string_view resultError) {
  const HTTPRequest* head = connection->reader.head();
  if (isResultPost(connection->reader) && (!head->host || isLoopbackHost(*head->host)) &&
      admission.hasKey(*head)) {
    std::string_view body = std::string_view(connection->buffer);
    body.remove_prefix(std::min(body.size(), *connection->reader.headSize()));
    endUnreadableResult(*hub, body, resultError, [&](const std::string& commandID) {
      return Admission::mayAnswerPost(head->origin, *hub, commandID);
    });
  }
  connection->buffer = std::string();
  connection->bytes.clear();
  connection->refused = true;
  respond(connection, "413 Content Too Large", "text/plain", "too large\n");
}

void BrowserListener::Core::route(const std::shared_ptr<Connection>& connection,
                                  HTTPRequest& request) {
  if (request.host && !isLoopbackHost(*request.host)) {
    // A page reached us through a name that points here (DNS rebinding): not a page we serve.
    respond(connection, "403 Forbidden", "text/plain", "forbidden\n");
    return;
  }
  const std::string& method = request.method;
  const std::string& path = request.path;
  if (method == "OPTIONS") {
    // Browsers ask before a public page may reach this machine, under either name of the rule.
    std::vector<std::string> extra;
    if (request.wantsPrivateNetwork) extra.push_back("Access-Control-Allow-Private-Network: true");
    if (request.wantsLocalNetwork) extra.push_back("Access-Control-Allow-Local-Network: true");
    respond(connection, "204 No Content", "", "", std::move(extra));
    return;
  }
  if (method == "GET" && path == "/connector.js") {
    respond(connection, "200 OK", "text/javascript", std::string(ConnectorScript::source),
            {"Cache-Control: no-store"});
    return;
  }
  const bool opensPage =
      method == "GET" && (path == "/events" || (path == "/ws" && options.webSockets));
  const bool postsToPage = method == "POST" && (path == "/result" || path == "/visibility");
  if (!opensPage && !postsToPage) {
    respond(connection, "404 Not Found", "text/plain", "not found\n");
    return;
  }
  if (opensPage) {
    auto id = request.query.find("id");
    if (id == request.query.end() || id->second.empty()) {
      respond(connection, "400 Bad Request", "text/plain", "missing id\n");
      return;
    }
  }
  if (!admission.hasKey(request) || (opensPage && !admission.mayRegister(request, *hub))) {
    respond(connection, "403 Forbidden", "text/plain", "forbidden\n");
    return;
  }
  if (path == "/events") {
    openEvents(connection, request);
  } else if (path == "/ws") {
    openWebSocket(connection, request);
  } else if (path == "/result") {
    receiveResult(request);
    respond(connection, "200 OK", "", "");
  } else {
    receiveVisibility(request);
    respond(connection, "200 OK", "", "");
  }
}

void BrowserListener::Core::respond(const std::shared_ptr<Connection>& connection,
                                    std::string_view status, std::string_view contentType,
                                    std::string body, std::vector<std::string> extraHeaders) {
  std::vector<std::string> headers = std::move(extraHeaders);
  if (!contentType.empty()) headers.push_back("Content-Type: " + std::string(contentType));
  headers.push_back("Content-Length: " + std::to_string(body.size()));
  headers.push_back("Connection: close");
  auto response = std::make_shared<std::string>(head(status, headers));
  *response += body;
  asio::async_write(connection->socket, asio::buffer(*response),
                    [connection, response](boost::system::error_code ec, size_t) {
                      if (connection->refused && !ec) {
                        connection->linger();
                      } else {
                        connection->close();
                      }
                    });
}

void BrowserListener::Core::openEvents(const std::shared_ptr<Connection>& connection,
                                       const HTTPRequest& request) {
  auto item = [&](const char* name) -> std::string {
    auto it = request.query.find(name);
    return it == request.query.end() ? std::string() : it->second;
  };
  const std::string id = item("id");
  auto stream = std::make_shared<EventStream>(loop, std::move(connection->socket));
  loop->track(stream);
  connections->handOver(connection.get(), stream);
  // Register before the head goes out: a client that has seen the greeting can count on the
  // page being listed. Commands the hub sends meanwhile come from other threads and queue up
  // behind the head, which is written in this same turn of the loop.
  const int64_t number =
      hub->connect(id, item("url"), item("title"), item("ua"), item("hidden") == "true", stream);
  const std::string streamHead = head(
      "200 OK", {"Content-Type: text/event-stream", "Cache-Control: no-cache",
                 "Connection: keep-alive"});
  if (number == 0) {
    // Another connection holds this id (a tab copied with window.open brings its opener's id).
    // Tell the page, which picks an id of its own and closes this stream.
    stream->write(streamHead + "event: " + std::string(kIdInUseEvent) + "\ndata: in use\n\n");
    stream->start(options.pingInterval, [] {});
    return;
  }
  stream->write(streamHead + ": connected\n\n");
  std::weak_ptr<Core> weak = weak_from_this();
  stream->start(options.pingInterval, [weak, id, number] {
    auto self = weak.lock();
    if (self && self->alive) self->hub->disconnect(id, number);
  });
}

void BrowserListener::Core::openWebSocket(const std::shared_ptr<Connection>& connection,
                                          const HTTPRequest& request) {
  std::weak_ptr<Core> weak = weak_from_this();
  auto hubAccess = [weak]() -> std::shared_ptr<PageHub> {
    auto self = weak.lock();
    return self && self->alive ? self->hub : nullptr;
  };
  auto session = std::make_shared<WebSocketSession>(
      loop, std::move(connection->socket), std::move(hubAccess),
      WebSocketSession::Options{options.pingInterval, kMaxRequestBytes, budget});
  loop->track(session);
  connections->handOver(connection.get(), session);
  session->start(request);
}

void BrowserListener::Core::receiveResult(HTTPRequest& request) {
  if (request.body.size() < kReadAwayBytes) {
    acceptResult(*hub, request.origin, request.body);
    return;
  }
  // A large result is read on another thread, so that it holds up no other page meanwhile.
  readAway([hub = hub, origin = request.origin, body = std::move(request.body)] {
    acceptResult(*hub, origin, body);
  });
}

void BrowserListener::Core::receiveVisibility(const HTTPRequest& request) {
  const PageMessage message = readPageMessage(request.body);
  if (message.failure || !message.pageID || !message.hidden) return;
  if (request.origin) {
    std::optional<PageInfo> page = hub->page(*message.pageID);
    if (!page || !Admission::speaksFor(request.origin, page->url)) return;
  }
  hub->setHidden(*message.pageID, *message.hidden);
}

}  // namespace nimbrel
