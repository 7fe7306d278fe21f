// The app's side of the page handshake, the same on both transports (see browser/join/handshake.h
// for the messages): it answers a page's hello with its proof over both nonces, and checks the
// page's register, its proof and the origin rules, before a page may join. What each transport
// keeps between the two steps (the WebSocket its connection, the fallback its nonce table) is
// its own. Pure functions over the hub's read side; any thread.
#ifndef NIMBREL_BROWSER_JOIN_GREETING_H_
#define NIMBREL_BROWSER_JOIN_GREETING_H_

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "browser/join/handshake.h"
#include "browser/join/handshake_tables.h"
#include "browser/http/request_origin.h"
#include "core/page_hub.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

// The origin a connection arrived at, as the page names the app: "http://127.0.0.1:47074" or
// "http://[::1]:47074" (the listener's port).
std::string arrivalOrigin(const boost::asio::ip::tcp::endpoint& local);

struct Greeting {
  // A hello answered: the app's fresh nonce, which the register must come back with, and the
  // answer's text.
  struct Challenge {
    std::string pageNonce;
    std::string appNonce;
    std::string answer;
  };

  // Reads the page's hello `text`, which arrived at the origin `arrival` (see arrivalOrigin()),
  // and answers it with the app's proof and road proof under `key`; an error when the hello
  // cannot be read. (An empty key proves nothing, and admits no register.)
  // The app nonce comes from `nonces` when given (the fallback's, which takes it back at the
  // register), else it is a fresh random one (a WebSocket keeps its own).
  static Result<Challenge> challenge(std::string_view text, HandshakeTransport transport,
                                     const std::string& key, std::string_view arrival,
                                     NonceTable* nonces = nullptr);

  // Whether the page that sent `message` from `source` may join; the refusal says why not. It
  // must prove `key` over the nonces of its hello and the app's challenge; then it gets its id
  // (in message.page.id, see Admission::pageIDFor) and the origin rules decide
  // (Admission::admit).
  static Status admit(RegisterMessage& message, const std::string& key,
                      std::string_view appNonce, std::string_view pageNonce,
                      const RequestSource& source, const PageHub& hub);
};

// The handshake on a WebSocket, one text message at a time: the page's hello, then its
// register. It keeps both nonces in between. Its session's loop thread only.
class SocketGreeting {
 public:
  struct Step {
    enum class Kind {
      answer,  // send `text`, the challenge, and read the register
      join,    // the page may join as `page`, its id decided
      refuse,  // a wrong proof or the origin rules: close, `text` saying why
      drop,    // a message that cannot be read, or a hello without a key: end at once
    };
    Kind kind = Kind::drop;
    std::string text;
    PageRegistration page;
  };

  // `arrival`: the origin the connection arrived at (see arrivalOrigin()).
  explicit SocketGreeting(std::string arrival = {}) : arrival_(std::move(arrival)) {}

  // Acts on the page's next message `text`, under the page key `key` (empty proves nothing).
  Step take(std::string_view text, const std::string& key, const RequestSource& source,
            const PageHub& hub);

 private:
  std::string arrival_;
  bool challenged_ = false;
  std::string pageNonce_, appNonce_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_JOIN_GREETING_H_
