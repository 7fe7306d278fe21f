// How long a timer may be armed for. Every timer of the application and the helper that is armed
// from a caller's number (a command's timeout_ms, a socket's read time-out) goes through
// timerWait(), so that a far-future wait is cut the same way everywhere. Header only; pure
// functions, any thread.
#ifndef NIMBREL_PROTOCOL_TIMER_WAIT_H_
#define NIMBREL_PROTOCOL_TIMER_WAIT_H_

#include <chrono>

namespace nimbrel {

// Longest wait a timer is armed for: far beyond any real command, and far inside the steady
// clock's range (about 292 years of nanoseconds), so that adding it to now() cannot wrap into
// a time in the past (an immediate expiry) or overflow.
inline constexpr std::chrono::hours kLongestTimerWait{24 * 365 * 100};

// `wait` as a steady-clock duration to arm a timer with: zero for a negative or NaN wait,
// kLongestTimerWait for anything longer (an infinite one included), `wait` itself otherwise.
// Compared in `wait`'s own type, so a huge count is never converted before it is cut.
template <typename Rep, typename Period>
constexpr std::chrono::steady_clock::duration timerWait(std::chrono::duration<Rep, Period> wait) {
  using Clock = std::chrono::steady_clock;
  if (!(wait > decltype(wait)::zero())) return Clock::duration::zero();
  if (!(wait < kLongestTimerWait)) return kLongestTimerWait;
  return std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace nimbrel

#endif  // NIMBREL_PROTOCOL_TIMER_WAIT_H_
