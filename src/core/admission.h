// Who may do what on the browser port: the rules that keep pages the user did not connect from
// joining, taking commands or answering them. The listener asks; the rules live here only, once
// for both transports (event stream with posts, and WebSocket).
//
// Immutable after construction; any thread may use it.
#ifndef NIMBREL_CORE_ADMISSION_H_
#define NIMBREL_CORE_ADMISSION_H_

#include <string>
#include <string_view>

#include "core/http_request.h"

namespace nimbrel {

class Admission {
 public:
  // `pageKey` is the key pages must send (see PageKey); an empty one admits no page.
  explicit Admission(std::string pageKey) : pageKey_(std::move(pageKey)) {}

  // True when the request's query item `key` is the page key.
  bool hasKey(const HTTPRequest& request) const;

 private:
  const std::string pageKey_;
};

}  // namespace nimbrel

#endif  // NIMBREL_CORE_ADMISSION_H_
