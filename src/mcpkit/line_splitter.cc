#include "mcpkit/line_splitter.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nimbrel {

namespace {

// A buffer that grew past this is given back after its line rather than kept for the next.
constexpr size_t kKeptCapacity = 1 << 20;

}  // namespace

void LineSplitter::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const size_t feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, feed);
    if (feed == std::string_view::npos) {
      hold(piece);
      return;
    }
    if (pendingBytes_ == 0 && piece.size() <= maxLineBytes_) {
      emit(sink, piece);  // a whole line in this read: no copy
    } else {
      hold(piece);
      emit(sink, pending_);
    }
    bytes.remove_prefix(feed + 1);
  }
}

void LineSplitter::finish(const Sink& sink) {
  if (pendingBytes_ > 0) emit(sink, pending_);
}

void LineSplitter::hold(std::string_view piece) {
  pendingBytes_ += piece.size();
  if (!overlong_ && pendingBytes_ > maxLineBytes_) {
    overlong_ = true;
    pending_.resize(std::min(pending_.size(), kHeadBytes));
  }
  if (overlong_) piece = piece.substr(0, kHeadBytes - std::min(pending_.size(), kHeadBytes));
  pending_.append(piece);
}

void LineSplitter::emit(const Sink& sink, std::string_view text) {
  if (!text.empty() && text.back() == '\r' && !overlong_) text.remove_suffix(1);
  sink(Line{text, overlong_});
  const bool release = pending_.capacity() > kKeptCapacity;
  pending_.clear();
  pendingBytes_ = 0;
  overlong_ = false;
  if (release) {
    std::string().swap(pending_);
#if defined(__GLIBC__)
    // glibc keeps freed large blocks for reuse once its mmap threshold has grown; a helper that
    // was sent one huge line should not keep that memory for the rest of its life.
    malloc_trim(0);
#endif
  }
}

}  // namespace nimbrel
