#include "browser/message_buffer.h"

#include "browser/oversized_result.h"

namespace nimbrel {

MessageBuffer::MessageBuffer(size_t maxBytes, std::shared_ptr<ByteBudget> budget)
    : maxBytes_(maxBytes), held_(std::move(budget)) {}

std::string_view MessageBuffer::checkRead() {
  received_ = true;
  if (buffer_.size() > maxBytes_) return kResultTooLarge;
  // What the buffer has taken from the heap, which grows by doubling, not just its bytes.
  if (!held_.resize(buffer_.capacity())) return kResultRefusedBusy;
  return {};
}

std::string_view MessageBuffer::text() const {
  const auto data = buffer_.cdata();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

void MessageBuffer::release() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  held_.clear();
}

void MessageBuffer::idleTurn(bool busy) {
  if (!received_ && !busy && buffer_.size() == 0) release();
  received_ = false;
}

}  // namespace nimbrel
