// What the app keeps between the requests of the fallback's handshake: the nonces it hands out
// in answers to POST /hello (each usable once by POST /register), and the per-connection tokens
// it gave registered pages (one opens the page's event stream, then speaks for that stream's
// commands until it ends).
//
// Neither can be aged by a flood. An app nonce is checkable without a table: it carries its
// number and a MAC over that number and the page's nonce under a secret of this table, so no
// number of hellos pushes a nonce out before its lifetime ends; only the numbers of spent nonces
// are remembered, as bits, until they expire. Tokens waiting for their stream are bounded per
// origin: a client that registers and registers pushes out only its own origin's.
// Loop thread only.
#ifndef NIMBREL_BROWSER_JOIN_HANDSHAKE_TABLES_H_
#define NIMBREL_BROWSER_JOIN_HANDSHAKE_TABLES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "browser/join/page_registration.h"

namespace nimbrel {

using HandshakeClock = std::chrono::steady_clock;

class NonceTable {
 public:
  static constexpr std::chrono::seconds kLifetime{30};

  NonceTable() { clear(); }

  // A fresh app nonce (22 base64url characters), given at `now` in answer to the page nonce
  // `pageNonce`.
  std::string issue(std::string_view pageNonce, HandshakeClock::time_point now);

  // True when `appNonce` was given by this table in answer to `pageNonce`, at most kLifetime
  // before `now`, and not taken yet. Such a nonce is spent by this call whatever follows: each
  // gets one registration, right or wrong.
  bool take(std::string_view appNonce, std::string_view pageNonce,
            HandshakeClock::time_point now);

  // Nonces given and still within their lifetime, as of the last call (for memory checks).
  uint64_t live() const { return next_ - windowStart(); }
  // Bytes held to remember the live nonces' times and which were spent.
  size_t heldBytes() const {
    return marks_.size() * sizeof(Mark) + spent_.size() * sizeof(uint64_t);
  }

  // A new secret: no nonce given before may register a page (the page key was reset).
  void clear();

 private:
  // The first nonce given in a new millisecond, and when.
  struct Mark {
    uint64_t number;
    HandshakeClock::time_point given;
  };

  std::string tag(uint64_t number, std::string_view pageNonce) const;
  // Forgets the nonces past their lifetime.
  void expire(HandshakeClock::time_point now);
  // Numbers below this are past their lifetime.
  uint64_t windowStart() const { return marks_.empty() ? next_ : marks_.front().number; }

  std::string secret_;
  uint64_t next_ = 0;        // the number of the next nonce
  std::deque<Mark> marks_;   // oldest first; at most one per millisecond of the lifetime
  uint64_t spentBase_ = 0;   // the number of the first bit of spent_ (a multiple of 64)
  std::deque<uint64_t> spent_;  // a bit per nonce number from spentBase_: set once taken
};

class TokenTable {
 public:
  // Tokens of one origin (the pages that name none count as one) not yet used to open a stream.
  static constexpr size_t kCapacityPerOrigin = 64;
  // Tokens waiting in all: a bound on memory against a client that makes up origin after origin.
  static constexpr size_t kCapacity = 64 * kCapacityPerOrigin;
  // How long a token may wait before it opens its stream.
  static constexpr std::chrono::seconds kOpenWithin{30};

  // A registration the app took, waiting for its stream.
  struct Grant {
    PageRegistration page;              // with the id the app decided
    std::optional<std::string> origin;  // the Origin the registration came with
  };
  // A token whose stream is open: the commands it may answer are those sent down this stream.
  struct Binding {
    std::string pageID;
    int64_t connection = 0;
    std::optional<std::string> origin;
  };

  // A fresh token for `grant`, given at `now`. When the grant's origin has kCapacityPerOrigin
  // tokens waiting, the oldest of them goes.
  std::string issue(Grant grant, HandshakeClock::time_point now);

  // The grant of an unused `token` given less than kOpenWithin before `now`; the token is then
  // used (it opens one stream at most), waiting for bind().
  std::optional<Grant> open(std::string_view token, HandshakeClock::time_point now);

  // Binds a token just opened to the page's connection in the hub.
  void bind(const std::string& token, Binding binding);
  // The stream bound to `token`, while it lives.
  std::optional<Binding> bound(std::string_view token) const;
  // The stream of `token` ended: the token is dead.
  void drop(const std::string& token);
  // Forgets every token: none earned under an old page key may open a stream or post.
  void clear() {
    waiting_.clear();
    waitingPerOrigin_.clear();
    bound_.clear();
  }

 private:
  struct Waiting {
    std::string token;
    Grant grant;
    HandshakeClock::time_point given;
  };
  std::deque<Waiting> waiting_;  // oldest first
  std::map<std::optional<std::string>, size_t> waitingPerOrigin_;  // waiting_ by origin

  void forget(std::deque<Waiting>::iterator it);
  std::map<std::string, Binding, std::less<>> bound_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_JOIN_HANDSHAKE_TABLES_H_
