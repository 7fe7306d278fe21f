#include "browser/admission.h"

#include "core/page_proof.h"
#include "browser/request_origin.h"

namespace nimbrel {

std::string Admission::pageIDFor(std::string_view key, const std::optional<std::string>& origin,
                                 const std::string& claimed, const PageHub& hub) {
  const std::string_view from = origin ? std::string_view(*origin) : std::string_view();
  if (!claimed.empty() && PageProof::idBelongsTo(key, from, claimed) && !hub.page(claimed)) {
    return claimed;
  }
  return PageProof::newPageID(key, from);
}

bool Admission::mayRegister(const std::optional<std::string>& origin, const PageRegistration& page,
                            const PageHub& hub) {
  if (!origin) return true;
  if (!originMatchesURL(*origin, page.url)) return false;
  std::optional<PageInfo> holder = hub.page(page.id);
  return !holder || originMatchesURL(*origin, holder->url);
}

bool Admission::speaksFor(const std::optional<std::string>& origin, std::string_view url) {
  return !origin || originMatchesURL(*origin, url);
}

bool Admission::mayAnswerPost(const std::optional<std::string>& origin, const PageHub& hub,
                              const std::string& commandID) {
  if (!origin) return true;
  std::optional<PageHub::Target> target = hub.pendingTarget(commandID);
  std::optional<PageInfo> page = target ? hub.page(target->page) : std::nullopt;
  return page && speaksFor(origin, page->url);
}

bool Admission::mayAnswerOnSocket(const PageHub& hub, const std::string& commandID,
                                  const std::string& page, int64_t connection) {
  return hub.pendingTarget(commandID) == PageHub::Target{page, connection};
}

}  // namespace nimbrel
