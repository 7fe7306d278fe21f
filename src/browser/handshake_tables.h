// What the app remembers between the requests of the fallback's handshake: the nonces it handed
// out in answers to POST /hello (each usable once by POST /register), and the per-connection
// tokens it gave registered pages (one opens the page's event stream, then speaks for that
// stream's commands until it ends).
//
// Both tables are bounded: the oldest entry makes room for a new one, so a client that asks and
// asks holds a fixed amount of memory and can only push out its own kind. Loop thread only.
#ifndef NIMBREL_BROWSER_HANDSHAKE_TABLES_H_
#define NIMBREL_BROWSER_HANDSHAKE_TABLES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "browser/page_registration.h"

namespace nimbrel {

using HandshakeClock = std::chrono::steady_clock;

class NonceTable {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kLifetime{30};

  // Remembers the app nonce `appNonce`, given at `now` in answer to the page nonce `pageNonce`.
  void remember(std::string appNonce, std::string pageNonce, HandshakeClock::time_point now);

  // The page nonce `appNonce` answered, when it was handed out less than kLifetime before `now`
  // and not taken yet. Forgets it either way: a nonce is good for one registration.
  std::optional<std::string> take(std::string_view appNonce, HandshakeClock::time_point now);

  size_t size() const { return entries_.size(); }
  // Forgets every nonce: none given under an old page key may register a page.
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string appNonce;
    std::string pageNonce;
    HandshakeClock::time_point given;
  };
  std::deque<Entry> entries_;  // oldest first
};

class TokenTable {
 public:
  static constexpr size_t kCapacity = 1024;  // tokens not yet used to open a stream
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

  // A fresh token for `grant`, given at `now`.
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
    bound_.clear();
  }

 private:
  struct Waiting {
    std::string token;
    Grant grant;
    HandshakeClock::time_point given;
  };
  std::deque<Waiting> waiting_;  // oldest first
  std::map<std::string, Binding, std::less<>> bound_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_HANDSHAKE_TABLES_H_
