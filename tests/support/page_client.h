// A page's side of the handshake for tests, so that every test joins the way a connector does:
// over the WebSocket (hello, challenge, register, welcome) or over the fallback (POST /hello,
// POST /register, then GET /events?token=). Each step checks the app's proof before it proves
// anything itself, as a page must. Every wait is bounded.
#ifndef NIMBREL_TESTS_SUPPORT_PAGE_CLIENT_H_
#define NIMBREL_TESTS_SUPPORT_PAGE_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "support/raw_websocket.h"

namespace nimbrel::testing {

// What a page says about itself, and how it reaches the app.
struct PageJoin {
  std::string key;  // the page key the page was given
  std::string id;   // the id it claims; empty for a new one
  std::string url = "http://127.0.0.1:8000/p";
  std::string title = "A page";
  std::string ua = "test";
  bool hidden = false;
  std::optional<std::string> via;  // how it says it joined; none, as connectors made before
  // Head lines of every request (Host, Origin, ...), without line ends.
  std::vector<std::string> headers = {"Host: 127.0.0.1:47074"};
};

// A page joined over the WebSocket, or why not.
struct JoinedSocket {
  std::unique_ptr<RawWebSocket> ws;  // open after the welcome; null when the upgrade failed
  std::string id;                    // the id of the welcome
  std::string welcome;               // the welcome's whole text
  // Empty when welcomed; otherwise what went wrong: "upgrade: <head>", "no challenge",
  // "wrong app proof", "closed <code> <reason>", "closed".
  std::string failure;
  bool welcomed() const { return failure.empty(); }
};

// Upgrades GET /ws on 127.0.0.1:`port` and runs the handshake.
JoinedSocket joinWebSocket(uint16_t port, const PageJoin& join);

// The register message a page sends on the WebSocket after a challenge, from the challenge's
// text; empty when the challenge is not one or its proof is wrong.
std::string registerMessageFor(const std::string& challenge, const std::string& pageNonce,
                               const PageJoin& join);
// A fresh page nonce, and the hello that carries it.
std::string pageNonce();
std::string helloMessage(const std::string& nonce);

// One HTTP request on a new connection to 127.0.0.1:`port`; everything the app answered before
// it closed (or the time ran out).
std::string httpExchange(uint16_t port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
// "POST `target`" with `body` and the join's head lines.
std::string postTo(uint16_t port, const std::string& target, const std::string& body,
                   const std::vector<std::string>& headers);

// A page registered over the fallback, or why not.
struct FallbackRegistration {
  std::string id;
  std::string token;   // for GET /events?token=, then the posts of that stream
  std::string answer;  // the last answer's whole text, for failures
  bool ok() const { return !token.empty(); }
};

// POST /hello and the app's answer, checked: its proofs, the road one for 127.0.0.1:`port`.
struct FallbackHello {
  std::string pageNonce;
  std::string appNonce;  // empty when the answer proved nothing
  std::string answer;
  bool proven() const { return !appNonce.empty(); }
};
FallbackHello helloOverHTTP(uint16_t port, const PageJoin& join);
// POST /register after `hello`, however long after.
FallbackRegistration registerAfter(uint16_t port, const PageJoin& join, const FallbackHello& hello);
// POST /hello, checks the app's proof, then POST /register.
FallbackRegistration registerOverHTTP(uint16_t port, const PageJoin& join);

// The value of the string member `name` of the JSON object `text`, or empty.
std::string jsonMember(const std::string& text, const std::string& name);

// A page on its own thread that answers every command with the value 2, as a well-behaved
// connector would; it joins as `join` says.
class AnsweringPage {
 public:
  AnsweringPage(uint16_t port, const PageJoin& join);
  ~AnsweringPage();
  AnsweringPage(const AnsweringPage&) = delete;
  AnsweringPage& operator=(const AnsweringPage&) = delete;

  const std::string& id() const { return joined_.id; }
  bool welcomed() const { return joined_.welcomed(); }

 private:
  JoinedSocket joined_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same on the fallback: registered, its event stream open on its own thread, each command
// answered with a result post of its own.
class AnsweringFallbackPage {
 public:
  AnsweringFallbackPage(uint16_t port, const PageJoin& join);
  ~AnsweringFallbackPage();
  AnsweringFallbackPage(const AnsweringFallbackPage&) = delete;
  AnsweringFallbackPage& operator=(const AnsweringFallbackPage&) = delete;

  const std::string& id() const { return registration_.id; }
  bool registered() const { return registration_.ok(); }
  bool connected() const { return connected_; }
  // Result posts the app took (200).
  int answered() const { return answered_; }

 private:
  FallbackRegistration registration_;
  int stream_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace nimbrel::testing

#endif  // NIMBREL_TESTS_SUPPORT_PAGE_CLIENT_H_
