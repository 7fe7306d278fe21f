// One accepted connection of the browser port while its one request is read and answered.
//
// It reads the request (bounded by kMaxRequestBytes and the byte budgets), asks
// route() what it is, and either answers and closes (the fallback's handshake and its stream's
// posts among them, see browser/fallback_requests.h), or hands its socket on through the door
// the request opens (browser/page_doors.h: an event stream, or a WebSocket's greeter), which
// takes its place in the connection table. A request too large or past the
// budget is answered 413; when it is a result, its
// command ends at once.
//
// Until its head proves that the sender holds the page key, a request lives on a small
// allowance: its bytes count against the listener's unproven pool, never the shared budget, and
// it may announce a body of at most unprovenBodyBytes; one that announces more is answered at
// once (403 where only the key it lacks would let it through, 413 otherwise). A proven head
// carries what the request holds over to the shared budget.
//
// Loop thread only.
#ifndef NIMBREL_BROWSER_HTTP_SESSION_H_
#define NIMBREL_BROWSER_HTTP_SESSION_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browser/base/connection_limits.h"
#include "browser/fallback_requests.h"
#include "browser/join/handshake_tables.h"
#include "browser/http/http_request.h"
#include "browser/base/listener_loop.h"
#include "browser/port_state.h"
#include "browser/http/route.h"

namespace nimbrel {

class HTTPSession : public LoopObject, public std::enable_shared_from_this<HTTPSession> {
 public:
  // Takes over `socket`, whose executor must be the loop's.
  HTTPSession(std::shared_ptr<PortState> port, boost::asio::ip::tcp::socket socket);
  HTTPSession(const HTTPSession&) = delete;
  HTTPSession& operator=(const HTTPSession&) = delete;

  // Waits for the request and acts on it.
  void start() { readRequest(); }
  ~HTTPSession() override { stopWaiting(); }
  // The listener holds its most connections, none of which may make room: answers 503 with why,
  // without reading the request, and closes.
  void refuseFull();
  bool speaksForPage() const override { return proven_; }

  void shutdown() override { close(); }

 private:
  void readRequest();
  void readAvailable();
  // Acts on the whole request.
  void act(HTTPRequest& request);
  // Whether the head read so far proves that the sender holds the page key. The one place
  // that decides it.
  bool headIsProven() const;
  // Before the first byte is charged anywhere: a request whose first line names a live token
  // speaks for a registered page, and draws on the shared budget, as a page, from the start;
  // the unproven pool, however full, never holds it up.
  void recognizePage();
  // Holds `bytes` in all for the request; false when it cannot at once. A page's request then
  // waits for room, as a page's message does (up to the budget's pageWait), and reads on by
  // itself once it holds it; any other request, or one that waited in vain, is refused (413).
  bool holdOrWait(size_t bytes);
  void stopWaiting();
  // Once the head is read, with the whole request's `expected` size: carries a proven request
  // over to the shared budget, or keeps an unproven one within its allowance. False when the
  // request has been answered instead.
  bool admitBody(uint64_t expected);
  // A request that passes the size limit or the byte budget: answered 413, its bytes freed.
  void refuse(const ProtocolError& why);
  // An unproven request announcing more than its allowance: answered 403 when its route needs
  // the key it lacks (and the key would let it through), else 413; its bytes freed.
  void refuseUnproven();
  // Answers `status` before the request was read whole, and frees its bytes.
  void answerEarly(std::string_view status, std::string_view body);
  // Answers with `body`; `omittedBytes` more count in Content-Length (the body of a GET that a
  // HEAD leaves out).
  void respond(std::string_view status, std::string_view contentType, std::string_view body,
               std::vector<std::string> headers = {}, size_t omittedBytes = 0);
  void respond(HTTPReply reply);
  void close();
  // Ends the connection after a refusal that the client may still be sending into: closing
  // with unread bytes would reset the connection, and the client could lose the answer. So
  // only our side ends; what still comes is dropped until the client ends too (the connection
  // deadline bounds the wait).
  void linger();
  bool isResultPost() const;

  std::shared_ptr<PortState> port_;  // first member: the socket must go before the loop
  boost::asio::ip::tcp::socket socket_;  // moved into a page channel when the request opens one
  std::string buffer_;                   // the bytes read so far
  HTTPRequestReader reader_;
  // What the buffer holds, or is about to: from the unproven pool until the head proves the
  // key, then from the shared budget.
  ByteBudget::Hold bytes_;
  bool proven_ = false;    // bytes_ has moved to the shared budget
  bool looked_ = false;    // recognizePage() has looked at the request line
  bool waiting_ = false;   // for room in the shared budget, until waitEnds_
  std::chrono::steady_clock::time_point waitEnds_;  // set at the first wait
  std::optional<boost::asio::steady_timer> waitTimer_;
  bool refused_ = false;   // answered before its request was read whole
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_HTTP_SESSION_H_
