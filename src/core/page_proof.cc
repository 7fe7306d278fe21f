/*
 * Builds and checks the texts that prove knowledge of the page key. The proofs and the id tag are
 * put together by macOfLines(), which joins a label and the values with line feeds and hands the
 * text to PageProof::mac(). Checking never decodes what was given: the expected text is computed
 * again from the same inputs and compared through sameText(). Nothing is stored between calls, so
 * a page id can be checked later from its own random part, the origin and the key.
 */
#include "core/page_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "core/page_key.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

namespace {

// Standard base64 with padding, as OpenSSL writes it.
std::string base64(const unsigned char* data, size_t size) {
  // EVP_EncodeBlock() also writes a closing NUL, hence the extra byte: 32 bytes of input need 4 *
  // 11 = 44 characters plus 1. Its return value leaves the NUL out, so the resize below drops it.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// base64url without padding.
std::string base64URL(const unsigned char* data, size_t size) {
  std::string out = base64(data, size);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

bool isBase64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Equal texts, in a time that depends on their sizes only.
bool sameText(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because CRYPTO_memcmp() reads a.size() bytes from both
  // texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The MAC of `lines` joined by line feeds, the first naming what the MAC proves, so that no
// proof of one kind passes for another.
std::string macOfLines(std::string_view key, std::initializer_list<std::string_view> lines) {
  std::string text;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) text += '\n';
    text.append(line);
    first = false;
  }
  return PageProof::mac(key, text);
}

std::string idTag(std::string_view key, std::string_view origin, std::string_view random) {
  return macOfLines(key, {"nimbrel-id", origin, random}).substr(0, PageProof::kIDTagChars);
}

}  // namespace

std::string PageProof::mac(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size)) {
    failFast("HMAC-SHA-256 failed");
  }
  // SHA-256 gives 32 bytes, which is 44 base64 characters with one '=', so 43 remain.
  return base64URL(digest, size);
}

std::string PageProof::appProof(std::string_view key, std::string_view pageNonce,
                                std::string_view appNonce, std::string_view connectorIntegrity) {
  return macOfLines(key, {"nimbrel-app", pageNonce, appNonce, connectorIntegrity});
}

std::string PageProof::pageProof(std::string_view key, std::string_view appNonce,
                                 std::string_view pageNonce) {
  // The app's nonce comes first here but second in appProof(); swapping the two changes the MAC.
  return macOfLines(key, {"nimbrel-page", appNonce, pageNonce});
}

std::string PageProof::roadProof(std::string_view key, std::string_view pageNonce,
                                 std::string_view appNonce, std::string_view arrival) {
  return macOfLines(key, {"nimbrel-road", pageNonce, appNonce, arrival});
}

bool PageProof::pageProofMatches(std::string_view key, std::string_view appNonce,
                                 std::string_view pageNonce, std::string_view given) {
  if (key.empty()) return false;  // no key: no page can prove anything
  return sameText(pageProof(key, appNonce, pageNonce), given);
}

std::string PageProof::newPageID(std::string_view key, std::string_view origin) {
  // 6 random bytes are exactly 8 base64url characters.
  const std::string random = randomBase64URL(6);
  return random + "." + idTag(key, origin, random);
}

bool PageProof::idBelongsTo(std::string_view key, std::string_view origin, std::string_view id) {
  // The size is tested before the dot is looked up, so a short id is never indexed past its end. A
  // full id has 8 + 1 + 8 = 17 characters, with the dot at index 8.
  if (key.empty() || id.size() != kIDRandomChars + 1 + kIDTagChars || id[kIDRandomChars] != '.') {
    return false;
  }
  const std::string_view random = id.substr(0, kIDRandomChars);
  // Without line feeds in the random part, the last line feed in the tagged text is the one after
  // the origin.
  if (!std::all_of(random.begin(), random.end(), isBase64URL)) return false;
  return sameText(idTag(key, origin, random), id.substr(kIDRandomChars + 1));
}

std::string PageProof::nonce() { return randomBase64URL(kNonceBytes); }

bool PageProof::wellFormedNonce(std::string_view text) {
  // 16 bytes are 128 bits, and 128 / 6 rounds up to 22 characters. Only the shape is tested, not
  // who made the nonce.
  return text.size() == kNonceChars && std::all_of(text.begin(), text.end(), isBase64URL);
}

std::string sha384Integrity(std::string_view bytes) {
  unsigned char digest[SHA384_DIGEST_LENGTH];
  SHA384(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 48 digest bytes divide evenly by 3, giving 64 characters without padding; '+' and '/' stay
  // as they are.
  return "sha384-" + base64(digest, sizeof digest);
}

}  // namespace nimbrel
