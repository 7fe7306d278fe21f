// The page key's proofs: what a page and the app show each other before either trusts the other,
// and the tag that binds a page's id to the site that registered it.
//
// Every proof is mac(text) = HMAC-SHA-256 over `text` with the page key's ASCII bytes as the
// key, written in base64url without padding (43 characters). The exact texts:
//   app proof   mac("nimbrel-app\n"  + pageNonce + "\n" + appNonce + "\n" + connectorIntegrity)
//   page proof  mac("nimbrel-page\n" + appNonce + "\n" + pageNonce)
//   road proof  mac("nimbrel-road\n" + pageNonce + "\n" + appNonce + "\n" + arrival)
//   id tag      mac("nimbrel-id\n" + origin + "\n" + idRandom), its first 8 characters
// A page id is idRandom (8 base64url characters the app draws) + "." + its tag, so the app can
// tell after a restart, with the same key and nothing stored, which origin an id belongs to.
//
// Plain functions; any thread may use them.
#ifndef NIMBREL_CORE_PAGE_PROOF_H_
#define NIMBREL_CORE_PAGE_PROOF_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

struct PageProof {
  static constexpr size_t kNonceBytes = 16;      // 22 characters in base64url
  static constexpr size_t kNonceChars = 22;
  static constexpr size_t kMACChars = 43;
  static constexpr size_t kIDRandomChars = 8;
  static constexpr size_t kIDTagChars = 8;

  // HMAC-SHA-256 of `text` under `key`, in base64url without padding.
  static std::string mac(std::string_view key, std::string_view text);

  static std::string appProof(std::string_view key, std::string_view pageNonce,
                              std::string_view appNonce, std::string_view connectorIntegrity);
  static std::string pageProof(std::string_view key, std::string_view appNonce,
                               std::string_view pageNonce);
  // Binds an answer to the address its hello arrived at (`arrival`, an origin such as
  // "http://127.0.0.1:47074"): a program that passes a page's hello on to the app from another
  // address gets a road for the address it used, which the page, having asked elsewhere, refuses.
  static std::string roadProof(std::string_view key, std::string_view pageNonce,
                               std::string_view appNonce, std::string_view arrival);

  // True when `given` is the page proof for the two nonces. Takes the same time wherever the
  // two differ.
  static bool pageProofMatches(std::string_view key, std::string_view appNonce,
                               std::string_view pageNonce, std::string_view given);

  // A fresh page id for `origin` (the page's Origin header; empty when it sent none).
  static std::string newPageID(std::string_view key, std::string_view origin);
  // True when `id` was made by newPageID() with this key for this same origin.
  static bool idBelongsTo(std::string_view key, std::string_view origin, std::string_view id);

  // A fresh nonce: kNonceBytes from the system's generator, in base64url.
  static std::string nonce();
  // True for the shape of a nonce: kNonceChars base64url characters.
  static bool wellFormedNonce(std::string_view text);
};

// The Subresource Integrity text of `bytes`: "sha384-" + the standard base64 of their SHA-384.
std::string sha384Integrity(std::string_view bytes);

}  // namespace nimbrel

#endif  // NIMBREL_CORE_PAGE_PROOF_H_
