#include "browser/admission.h"

#include "core/page_key.h"
#include "browser/request_origin.h"

namespace nimbrel {
namespace {

std::string queryItem(const HTTPRequest& request, const char* name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? std::string() : it->second;
}

}  // namespace

bool Admission::hasKey(const HTTPRequest& request) const {
  auto it = request.query.find("key");
  return it != request.query.end() && PageKey::matches(pageKey_, it->second);
}

bool Admission::mayRegister(const HTTPRequest& request, const PageHub& hub) const {
  if (!request.origin) return true;
  if (!originMatchesURL(*request.origin, queryItem(request, "url"))) return false;
  std::optional<PageInfo> holder = hub.page(queryItem(request, "id"));
  return !holder || originMatchesURL(*request.origin, holder->url);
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
