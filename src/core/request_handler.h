// The application's side of the socket protocol: reads a request, asks the hub, writes a response.
#ifndef NIMBREL_CORE_REQUEST_HANDLER_H_
#define NIMBREL_CORE_REQUEST_HANDLER_H_

#include <functional>
#include <memory>
#include <string>

#include "core/page_hub.h"

namespace nimbrel {

class RequestHandler {
 public:
  explicit RequestHandler(std::shared_ptr<PageHub> hub) : hub_(std::move(hub)) {}

  // Turns one request line into the bytes of exactly one response, handed to `reply` once (at
  // once for a page list or a failure, later for a command to a page). Never fails.
  void handle(std::string request, std::function<void(std::string)> reply) const;

 private:
  std::shared_ptr<PageHub> hub_;
};

}  // namespace nimbrel

#endif  // NIMBREL_CORE_REQUEST_HANDLER_H_
