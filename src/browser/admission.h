// Who may do what on the browser port: the rules that keep pages the user did not connect from
// joining, taking commands or answering them. The listener asks before it registers a page or
// takes a post, and the WebSocket session before it takes a result; each rule is written here
// once for both transports (event stream with posts, and WebSocket).
//
// Immutable after construction; any thread may use it.
#ifndef NIMBREL_BROWSER_ADMISSION_H_
#define NIMBREL_BROWSER_ADMISSION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/page_registration.h"
#include "core/page_hub.h"

namespace nimbrel {

class Admission {
 public:
  // `pageKey` is the key pages must prove they hold (see PageKey and PageProof); an empty one
  // admits no page.
  explicit Admission(std::string pageKey) : pageKey_(std::move(pageKey)) {}

  // The page key, for the handshake's proofs.
  std::string key() const { return pageKey_; }

  // The id a page that proved the key `key` and sent `origin` joins under: the id it claims when
  // that id was made for this same origin (under this key) and no live page holds it; otherwise a
  // new one. So an id stays with its site across restarts, and a key reset ends every id.
  static std::string pageIDFor(std::string_view key, const std::optional<std::string>& origin,
                               const std::string& claimed, const PageHub& hub);

  // True when a request that sent `origin` (and proved the key) may register `page`: a browser names
  // the origin of the page that opens the connection, and the page's `url` must be an address
  // of that origin; a live page's id is not for a page of another origin. (A page of the same
  // origin that arrives with a live id, as a tab copied with window.open does, is let through
  // here and told by the hub that the id is taken.)
  static bool mayRegister(const std::optional<std::string>& origin, const PageRegistration& page,
                          const PageHub& hub);

  // True when a request that sent `origin` may speak (answer, report visibility) for the page
  // registered at `url`. Requests without an origin come from programs, not pages, and proved the
  // key: they may.
  static bool speaksFor(const std::optional<std::string>& origin, std::string_view url);

  // True when a result post that sent `origin` may answer `commandID`: the command must still
  // wait, and a browser's post must come from the origin of the page the command went to.
  static bool mayAnswerPost(const std::optional<std::string>& origin, const PageHub& hub,
                            const std::string& commandID);

  // True when a result for `commandID` that arrived on the WebSocket of page `page`, connection
  // `connection`, may be taken: only for a command sent down that same connection.
  static bool mayAnswerOnSocket(const PageHub& hub, const std::string& commandID,
                                const std::string& page, int64_t connection);

 private:
  const std::string pageKey_;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_ADMISSION_H_
