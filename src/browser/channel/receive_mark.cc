#include "browser/channel/receive_mark.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace nimbrel {

void ReceiveMark::expect(int fd, size_t bytes) {
  const size_t sure = bytes > kHeldByReader ? bytes - kHeldByReader : 0;
  if (bytes == 0) lowered_ = false;  // between messages
  if (mark_ == 1) {
    // Raised once a message is known to be large, and not again once lowered for its end.
    if (sure >= kLeast && !lowered_) set(fd, std::min(sure, kMost));
  } else if (sure < mark_) {
    // Lowered as soon as it would ask for more than what is sure to come: to half of that, so
    // that the reads of the message's last bytes do not each lower it again.
    set(fd, sure / 2 < kLeast ? 1 : sure / 2);
    lowered_ = true;
  }
}

bool ReceiveMark::release(int fd) {
  if (mark_ == 1) return false;
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
  set(fd, 1);
  lowered_ = true;
  return waiting > 0;
}

void ReceiveMark::set(int fd, size_t bytes) {
  const int value = static_cast<int>(bytes);
  // Lowering the mark also wakes a read whose bytes now reach it. A mark the kernel refused
  // stays as it was.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) mark_ = bytes;
}

}  // namespace nimbrel
