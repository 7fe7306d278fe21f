/*
 * Decides from the request's source and the hub's current state whether a page may join or a
 * result may be taken; these checks change nothing themselves.
 */
#include "browser/admission.h"

#include "core/page_key.h"
#include "browser/request_origin.h"

namespace nimbrel {

bool Admission::hasKey(std::string_view key) const { return PageKey::matches(pageKey_, key); }

bool Admission::mayRegister(const RequestSource& source, const PageRegistration& page,
                            const PageHub& hub) {
  if (!listedAddress(source, page.url)) return false;
  std::optional<PageInfo> holder = hub.page(page.id);
  // A free id is open to a new page; a held one needs a source that speaks for the holder's
  // address.
  return !holder || speaksFor(source, holder->url);
}

bool Admission::speaksFor(const RequestSource& source, std::string_view url) {
  return speaksForListed(source, url);
}

bool Admission::mayAnswerPost(const RequestSource& source, const PageHub& hub,
                              const std::string& commandID) {
  if (!source.origin && !source.fetchMetadata) return true;
  std::optional<PageHub::Target> target = hub.pendingTarget(commandID);
  // A command no longer pending, or whose page has left, yields no page and is refused.
  std::optional<PageInfo> page = target ? hub.page(target->page) : std::nullopt;
  return page && speaksFor(source, page->url);
}

bool Admission::mayAnswerOnSocket(const PageHub& hub, const std::string& commandID,
                                  const std::string& page, int64_t connection) {
  return hub.pendingTarget(commandID) == PageHub::Target{page, connection};
}

}  // namespace nimbrel
