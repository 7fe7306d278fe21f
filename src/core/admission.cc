/*
 * Compares a request's key item with the page key; a request without one fails.
 */
#include "core/admission.h"

#include "core/page_key.h"

namespace nimbrel {

bool Admission::hasKey(const HTTPRequest& request) const {
  auto it = request.query.find("key");
  return it != request.query.end() && PageKey::matches(pageKey_, it->second);
}

}  // namespace nimbrel
