// The receive mark through the messages of a page: raised for a long string, lowered by halves
// near its end, and down for good once lowered or released, until the next message.
#include "browser/channel/receive_mark.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

int markOf(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, &size) == 0 ? value : -1;
}

TEST(ReceiveMarkTest, FollowsTheBytesSureToCome) {
  constexpr size_t kRelease = static_cast<size_t>(-1);
  struct Step {
    size_t bytes;  // what expect() is told, or kRelease
    int mark;      // the socket's mark after it
  };
  const Step steps[] = {
      {0, 1},              // nothing known
      {50000, 1},          // too few to be worth it
      {1000000, 995904},   // a long string: all but what Beast may hold
      {3000000, 995904},   // never raised within a message
      {600000, 297952},    // more than is sure: down to half of what is
      {310000, 297952},    // enough is sure: left as it is
      {100000, 1},         // half of it would be too little
      {80000, 1},          // lowered once: not raised again for the same message
      {0, 1},              // the message ended
      {4000000, 2097152},  // the next one: at most kMost
      {kRelease, 1},       // a ping found the page silent
      {3000000, 1},        // down for the rest of the message
      {0, 1},
      {200000, 195904},
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ReceiveMark mark;
  int at = 0;
  for (const Step& step : steps) {
    if (step.bytes == kRelease) {
      EXPECT_FALSE(mark.release(fds[0]));  // nothing was waiting
    } else {
      mark.expect(fds[0], step.bytes);
    }
    EXPECT_EQ(markOf(fds[0]), step.mark) << "step " << at;
    ++at;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace nimbrel
