/*
 * Gives out and takes back nonces tied to a page nonce, and tokens tied to a grant. NonceTable
 * does not store its nonces: each carries its number and a tag made with secret_, so take() can
 * recompute the tag, find the age through marks_ and set one bit in spent_. TokenTable does store
 * its tokens: issue() queues one, open() removes it and yields the grant at most once, and
 * bindings live in a map apart. Callers pass the time in, and it must not run backwards, since the
 * front entries are taken to be the oldest.
 */
#include "browser/join/handshake_tables.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "core/page_key.h"
#include "core/page_proof.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

namespace {

constexpr size_t kNumberBytes = 8;
constexpr size_t kTagBytes = PageProof::kNonceBytes - kNumberBytes;
// A nonce's time is that of the mark before it, which is at most this much earlier.
constexpr auto kMarkStep = std::chrono::milliseconds(1);

using NonceBytes = std::array<unsigned char, PageProof::kNonceBytes>;

std::string base64URL(const unsigned char* data, size_t size) {
  // Four characters for each started group of three bytes, and one for the NUL that
  // EVP_EncodeBlock() adds. For 16 bytes that is 4 * 6 + 1 = 25; 24 are kept, and dropping two "="
  // leaves 22.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// The 16 bytes of a well-formed nonce.
std::optional<NonceBytes> nonceBytes(std::string_view text) {
  if (!PageProof::wellFormedNonce(text)) return std::nullopt;
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  standard += "==";
  // EVP_DecodeBlock() counts padding as data: the 24 characters give 18 bytes, of which the last
  // two are filler and are not copied below.
  std::array<unsigned char, 18> decoded{};
  if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                      static_cast<int>(standard.size())) < 0) {
    return std::nullopt;
  }
  NonceBytes bytes;
  std::copy_n(decoded.begin(), bytes.size(), bytes.begin());
  // Only the one spelling the table gives: the last character holds bits that decoding drops,
  // so other spellings of the same bytes are no nonce of ours.
  if (base64URL(bytes.data(), bytes.size()) != text) return std::nullopt;
  return bytes;
}

// Finds the waiting token `text` without stopping at the first differing byte.
template <typename Entry>
auto findEntry(std::deque<Entry>& entries, std::string Entry::*key, std::string_view text) {
  return std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
    return PageKey::matches(entry.*key, text);
  });
}

}  // namespace

void NonceTable::clear() {
  // The new secret is what ends the nonces already given. Numbers start at 0 again, but the old
  // tags no longer match them.
  secret_ = randomBase64URL(32);
  next_ = 0;
  marks_.clear();
  spentBase_ = 0;
  spent_.clear();
}

std::string NonceTable::tag(uint64_t number, std::string_view pageNonce) const {
  // The newline after the number keeps it apart from the page nonce: 1 with "23" and 12 with "3"
  // give different texts.
  std::string text = "nimbrel-nonce\n" + std::to_string(number) + "\n";
  text.append(pageNonce);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size)) {
    failFast("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), kTagBytes);
}

void NonceTable::expire(HandshakeClock::time_point now) {
  // A nonce may be up to one step younger than its mark, so the step is added lest it expire
  // early.
  const auto dead = [&](const Mark& mark) { return now - mark.given >= kLifetime + kMarkStep; };
  // Every nonce before the second mark was given before it.
  while (marks_.size() >= 2 && dead(marks_[1])) marks_.pop_front();
  if (marks_.size() == 1 && dead(marks_.front())) marks_.clear();
  const uint64_t start = windowStart();
  // A word goes only when all its 64 numbers lie before the window: with spentBase_ at 128 it
  // stays while start is 191 and goes at 192.
  while (!spent_.empty() && spentBase_ + 64 <= start) {
    spent_.pop_front();
    spentBase_ += 64;
  }
  // With no words left the base can jump to the window, rounded down to a multiple of 64 (200
  // gives 192), so spent_ need not cover the numbers in between.
  if (spent_.empty()) spentBase_ = start - start % 64;
}

std::string NonceTable::issue(std::string_view pageNonce, HandshakeClock::time_point now) {
  expire(now);
  const uint64_t number = next_++;
  // Nonces given within one step share a mark, so marks_ grows with time and not with the number
  // of hellos.
  if (marks_.empty() || now - marks_.back().given >= kMarkStep) marks_.push_back({number, now});
  NonceBytes bytes;
  for (size_t i = 0; i < kNumberBytes; ++i) {
    // Highest byte first, the order in which take() shifts them back: 258 becomes six zero bytes,
    // then 1 and 2.
    bytes[i] = static_cast<unsigned char>(number >> (8 * (kNumberBytes - 1 - i)));
  }
  const std::string mac = tag(number, pageNonce);
  std::copy(mac.begin(), mac.end(), bytes.begin() + kNumberBytes);
  return base64URL(bytes.data(), bytes.size());
}

bool NonceTable::take(std::string_view appNonce, std::string_view pageNonce,
                      HandshakeClock::time_point now) {
  const std::optional<NonceBytes> bytes = nonceBytes(appNonce);
  if (!bytes) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < kNumberBytes; ++i) number = (number << 8) | (*bytes)[i];
  const std::string mac = tag(number, pageNonce);
  // Checked before any state changes, so a made-up nonce, or one paired with another page nonce,
  // leaves the table as it was.
  if (CRYPTO_memcmp(mac.data(), bytes->data() + kNumberBytes, kTagBytes) != 0) return false;
  expire(now);
  if (number < windowStart() || number >= next_) return false;
  // The mark of the millisecond it was given in.
  auto mark = std::upper_bound(marks_.begin(), marks_.end(), number,
                               [](uint64_t n, const Mark& m) { return n < m.number; });
  // upper_bound() gives the first mark past the number, so the one before it applies: with marks
  // at 0, 5 and 9, number 7 belongs to 5.
  if (mark == marks_.begin() || now - std::prev(mark)->given >= kLifetime + kMarkStep) {
    return false;
  }
  // The number is not before the window, and expire() keeps spentBase_ at or below the window's
  // start, so this cannot wrap. With a base of 192, number 330 gives 138: word 2, bit 10.
  const uint64_t bit = number - spentBase_;
  if (spent_.size() <= bit / 64) spent_.resize(bit / 64 + 1);
  uint64_t& word = spent_[bit / 64];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if ((word & mask) != 0) return false;
  word |= mask;
  return true;
}

void TokenTable::forget(std::deque<Waiting>::iterator it) {
  // The count is lowered while `it` is still valid, and erased at zero so that the map does not
  // keep origins with nothing waiting.
  auto counted = waitingPerOrigin_.find(it->grant.origin);
  if (counted != waitingPerOrigin_.end() && --counted->second == 0) {
    waitingPerOrigin_.erase(counted);
  }
  waiting_.erase(it);
}

std::string TokenTable::issue(Grant grant, HandshakeClock::time_point now) {
  while (!waiting_.empty() && now - waiting_.front().given >= kOpenWithin) {
    forget(waiting_.begin());
  }
  // An origin at its limit gives up its own oldest token before the shared limit is looked at, so
  // it does not push out those of others. Its count says that one is waiting, so find_if() finds
  // it.
  if (waitingPerOrigin_[grant.origin] >= kCapacityPerOrigin) {
    forget(std::find_if(waiting_.begin(), waiting_.end(),
                        [&](const Waiting& w) { return w.grant.origin == grant.origin; }));
  }
  if (waiting_.size() >= kCapacity) forget(waiting_.begin());
  std::string token = randomBase64URL(PageProof::kNonceBytes);
  // Looked up afresh, since forget() may have erased the count, and done before `grant` is moved
  // from.
  ++waitingPerOrigin_[grant.origin];
  waiting_.push_back({token, std::move(grant), now});
  return token;
}

std::optional<TokenTable::Grant> TokenTable::open(std::string_view token,
                                                  HandshakeClock::time_point now) {
  auto it = findEntry(waiting_, &Waiting::token, token);
  if (it == waiting_.end()) return std::nullopt;
  std::optional<Grant> grant;
  // A token exactly kOpenWithin old is too late, as in issue(). The grant is copied before
  // forget() destroys the entry, which goes whether or not it was in time.
  if (now - it->given < kOpenWithin) grant = it->grant;
  forget(it);
  return grant;
}

void TokenTable::bind(const std::string& token, Binding binding) {
  // Binding a token again replaces its binding. Age does not end a binding here, as it does a
  // waiting token; drop() does.
  bound_[token] = std::move(binding);
}

std::optional<TokenTable::Binding> TokenTable::bound(std::string_view token) const {
  // Tokens are 128 random bits: a lookup by value tells a guesser nothing useful.
  auto it = bound_.find(token);
  if (it == bound_.end()) return std::nullopt;
  return it->second;
}

void TokenTable::drop(const std::string& token) { bound_.erase(token); }

}  // namespace nimbrel
