/*
 * Holds nonces and tokens between requests, in deques ordered by age. Adding an entry first clears
 * space at the front, and taking one removes it whether or not it is still in time. A token goes
 * through issue(), open() and bind() in that order, passing from the waiting deque to the bound
 * map, until drop() ends it.
 */
#include "browser/handshake_tables.h"

#include <algorithm>

#include "core/page_key.h"
#include "core/page_proof.h"

namespace nimbrel {

namespace {

// Finds the entry whose `key` member is `text` without stopping at the first differing byte.
template <typename Entry>
auto findEntry(std::deque<Entry>& entries, std::string Entry::*key, std::string_view text) {
  return std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
    return PageKey::matches(entry.*key, text);
  });
}

}  // namespace

void NonceTable::remember(std::string appNonce, std::string pageNonce,
                          HandshakeClock::time_point now) {
  // Stopping at the first young entry is enough as long as callers pass times that do not go back,
  // since later entries are then no older. With 1024 young entries one is popped, and the push
  // brings the count back to 1024.
  while (!entries_.empty() &&
         (entries_.size() >= kCapacity || now - entries_.front().given >= kLifetime)) {
    entries_.pop_front();
  }
  entries_.push_back({std::move(appNonce), std::move(pageNonce), now});
}

std::optional<std::string> NonceTable::take(std::string_view appNonce,
                                            HandshakeClock::time_point now) {
  auto it = findEntry(entries_, &Entry::appNonce, appNonce);
  if (it == entries_.end()) return std::nullopt;
  std::optional<std::string> pageNonce;
  // An age of exactly 30 seconds is already too late; the entry is erased below all the same.
  if (now - it->given < kLifetime) pageNonce = std::move(it->pageNonce);
  entries_.erase(it);
  return pageNonce;
}

std::string TokenTable::issue(Grant grant, HandshakeClock::time_point now) {
  while (!waiting_.empty() &&
         (waiting_.size() >= kCapacity || now - waiting_.front().given >= kOpenWithin)) {
    waiting_.pop_front();
  }
  std::string token = randomBase64URL(PageProof::kNonceBytes);
  waiting_.push_back({token, std::move(grant), now});
  return token;
}

std::optional<TokenTable::Grant> TokenTable::open(std::string_view token,
                                                  HandshakeClock::time_point now) {
  auto it = findEntry(waiting_, &Waiting::token, token);
  if (it == waiting_.end()) return std::nullopt;
  std::optional<Grant> grant;
  if (now - it->given < kOpenWithin) grant = std::move(it->grant);
  waiting_.erase(it);
  return grant;
}

void TokenTable::bind(const std::string& token, Binding binding) {
  bound_[token] = std::move(binding);
}

std::optional<TokenTable::Binding> TokenTable::bound(std::string_view token) const {
  // Tokens are 128 random bits: a lookup by value tells a guesser nothing useful.
  auto it = bound_.find(token);
  if (it == bound_.end()) return std::nullopt;
  // A copy, so the caller may go on using it after drop() removes the entry.
  return it->second;
}

void TokenTable::drop(const std::string& token) { bound_.erase(token); }

}  // namespace nimbrel
