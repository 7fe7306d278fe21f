/*
 * Keeps the page key behind a pointer that is swapped under a lock, and decides whether a page may
 * join and under which id. admit() first cuts the page to its bounds, then asks mayRegister() and
 * at last vouched(), so the later rules judge the values that will be kept. The static rules never
 * look at the stored key; their callers have to settle the proof of the key beforehand.
 */
#include "browser/join/admission.h"

#include "core/page_key.h"
#include "core/page_proof.h"
#include "browser/http/request_origin.h"

namespace nimbrel {

Admission::Admission(std::string pageKey)
    : pageKey_(std::make_shared<const std::string>(std::move(pageKey))) {}

std::shared_ptr<const std::string> Admission::current() const {
  std::lock_guard guard(lock_);
  return pageKey_;
}

std::string Admission::key() const { return *current(); }

void Admission::replaceKey(std::string pageKey) {
  // Built before the lock is taken, so readers wait only for the swap.
  auto fresh = std::make_shared<const std::string>(std::move(pageKey));
  std::lock_guard guard(lock_);
  pageKey_.swap(fresh);
  // The old key's string is freed after the lock, by the last reader that still holds it.
}

bool Admission::hasKey(std::string_view key) const { return PageKey::matches(*current(), key); }
std::string Admission::pageIDFor(std::string_view key, const std::optional<std::string>& origin,
                                 const std::string& claimed, const PageHub& hub) {
  // A missing origin counts as the empty string both for checking a claimed id and for making a
  // new one, so the two agree.
  const std::string_view from = origin ? std::string_view(*origin) : std::string_view();
  if (!claimed.empty() && PageProof::idBelongsTo(key, from, claimed) && !hub.page(claimed)) {
    return claimed;
  }
  return PageProof::newPageID(key, from);
}

bool Admission::mayRegister(const RequestSource& source, const PageRegistration& page,
                            const PageHub& hub) {
  if (!listedAddress(source, page.url)) return false;
  std::optional<PageInfo> holder = hub.page(page.id);
  return !holder || speaksFor(source, holder->url);
}

Status Admission::admit(const RequestSource& source, PageRegistration& page, const PageHub& hub) {
  page = bounded(std::move(page));
  std::optional<PageRegistration> listed;
  if (mayRegister(source, page, hub)) listed = vouched(page, source);
  if (!listed) return ProtocolError{ProtocolErrorCode::malformedRequest, "origin"};
  page = std::move(*listed);
  return {};
}

bool Admission::speaksFor(const RequestSource& source, std::string_view url) {
  return speaksForListed(source, url);
}


}  // namespace nimbrel
