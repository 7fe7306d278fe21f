// Reading a page's result for a command, shared by result posts and WebSocket messages.
#ifndef NIMBREL_CORE_PAGE_RESULT_H_
#define NIMBREL_CORE_PAGE_RESULT_H_

#include <cstddef>
#include <string>

#include <boost/json/object.hpp>

#include "core/page_hub.h"

namespace nimbrel {

// Hands the result in `body` ("ok", "value", "error") for `commandID` to the hub: "ok" counts only
// as the boolean true; the value is written back as compact JSON (null when missing); the error
// only when it is a string. `sizeHint` is about the size of the value's text.
void deliverPageResult(PageHub& hub, const std::string& commandID, const boost::json::object& body,
                       size_t sizeHint);

}  // namespace nimbrel

#endif  // NIMBREL_CORE_PAGE_RESULT_H_
