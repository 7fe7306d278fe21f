// A page socket's receive low-water mark (SO_RCVLOWAT): how many bytes the kernel gathers before
// it wakes a read that waits on the socket.
//
// A large message comes in many pieces (Chromium sends a megabyte as some sixteen frames, and
// each lands in parts), and waking the listener's thread for each piece costs the app more than
// reading it. When the session knows how many bytes are still sure to come, the mark goes up to
// that many (at most kMost), so that the kernel wakes it once per that many. A read that finds
// bytes waiting still takes them at once, and the kernel wakes it anyway when its buffer fills.
//
// The mark never asks for more than the bytes sure to come, so no read waits for bytes that are
// not on their way. A page that promised more than it sends is still read, at its next ping
// (see release()). Loop thread only, as the session that owns it.
#ifndef NIMBREL_BROWSER_CHANNEL_RECEIVE_MARK_H_
#define NIMBREL_BROWSER_CHANNEL_RECEIVE_MARK_H_

#include <cstddef>

namespace nimbrel {

class ReceiveMark {
 public:
  // A mark below this many bytes saves too few wake-ups to be worth its system call.
  static constexpr size_t kLeast = 64 * 1024;
  static constexpr size_t kMost = 2 * 1024 * 1024;
  // What Beast's WebSocket stream may hold of a frame, read from the socket but not yet handed
  // on (its read buffer is 1536 bytes), with room to spare.
  static constexpr size_t kHeldByReader = 4096;

  // At least `bytes` more bytes of the message under way are sure to reach the reader of socket
  // `fd`, Beast's held bytes included (0 when nothing is known): sets the mark to fit.
  void expect(int fd, size_t bytes);

  // Lowers a raised mark to the kernel's default, one byte, for the rest of the message, so that
  // whatever waits is read; says whether bytes were waiting under it.
  bool release(int fd);

 private:
  void set(int fd, size_t bytes);

  size_t mark_ = 1;  // the socket's mark, as last set
  bool lowered_ = false;  // lowered since the message began: it stays down until the next one
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CHANNEL_RECEIVE_MARK_H_
