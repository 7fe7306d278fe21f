// Who may do what on the browser port: the rules that keep pages the user did not connect from
// joining, taking commands or answering them. The listener asks before it registers a page or
// takes a post, and the WebSocket session before it takes a result; each rule is written here
// once for both transports (event stream with posts, and WebSocket).
//
// Thread-safe: the page key may be replaced at any time (the user resets it) while other threads
// read it; every other rule is a pure function.
#ifndef NIMBREL_BROWSER_JOIN_ADMISSION_H_
#define NIMBREL_BROWSER_JOIN_ADMISSION_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "browser/join/page_registration.h"
#include "browser/http/request_origin.h"
#include "core/page_hub.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

class Admission {
 public:
  // `pageKey` is the key pages must send (see PageKey); an empty one admits no page.
  explicit Admission(std::string pageKey);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The current page key (empty when there is none). A copy: it stays valid whatever replaces
  // the key afterwards.
  std::string key() const;

  // From now on `pageKey` is the key; every check after this call sees it, none sees a mix of
  // the two. Pages that joined with the old key are not touched here (see PageHub::dropAll).
  void replaceKey(std::string pageKey);

  // True when `key` (a request's query item `key`) is the current page key.
  bool hasKey(std::string_view key) const;

  // The id a page that proved the key `key` and sent `origin` joins under: the id it claims when
  // that id was made for this same origin (under this key) and no live page holds it; otherwise a
  // new one. So an id stays with its site across restarts, and a key reset ends every id.
  static std::string pageIDFor(std::string_view key, const std::optional<std::string>& origin,
                               const std::string& claimed, const PageHub& hub);

  // True when a request from `source` (that holds the key) may register `page`: a browser
  // names the origin of the page that opens the connection, and the page's `url` must be an
  // address that origin vouches for (see listedAddress(); a browser that names no origin
  // registers nothing); a live page's id is not for a page of another origin. (A page of the
  // same origin that arrives with a live id, as a tab copied with window.open does, is let
  // through here and told by the hub that the id is taken.) The page is then kept as vouched()
  // gives it.
  static bool mayRegister(const RequestSource& source, const PageRegistration& page,
                          const PageHub& hub);

  // Whether a page that proved the key, from `source`, may join as `page`; the refusal says
  // why not. On success `page` is cut to its bounds (bounded()) and kept as its browser vouched
  // for it (vouched()), ready for the hub. Both transports' handshakes ask here.
  static Status admit(const RequestSource& source, PageRegistration& page, const PageHub& hub);

  // True when a request from `source` may speak (answer, report visibility) for the page listed
  // at `url` (see speaksForListed()). Requests without an origin or Sec-Fetch-* headers come
  // from programs, not pages, and hold the key: they may.
  static bool speaksFor(const RequestSource& source, std::string_view url);

 private:
  // The key lives in an immutable string of its own: readers take a reference under the lock and
  // compare after releasing it, so a replacement never waits for a comparison.
  std::shared_ptr<const std::string> current() const;

  mutable std::mutex lock_;                   // guards pageKey_ (the pointer, not the string)
  std::shared_ptr<const std::string> pageKey_;  // never null
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_JOIN_ADMISSION_H_
