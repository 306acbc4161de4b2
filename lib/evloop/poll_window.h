// How long an event loop that has run out of work looks again for events before it sleeps.
//
// Waking a sleeping thread costs more than the few system calls of a short look when the next
// event comes within microseconds: a caller that sends its next request as soon as it has read
// the reply. The window follows the gaps the loop sees between running out of work and its next
// event: a gap of at most kMost that brought one event after half-duplex work lengthens the next
// look (doubling from kFirst up to kMost); any other gap halves it, down to nothing. A loop whose
// connections are idle, slow, many or pipelined therefore sleeps at once and spends no processor
// time looking. One per loop, used by its holder only.
#pragma once

#include <algorithm>
#include <chrono>

namespace lib::evloop {

class PollWindow {
 public:
  static constexpr std::chrono::microseconds kFirst{5};
  static constexpr std::chrono::microseconds kMost{50};

  // How long to look before sleeping; 0: sleep at once.
  std::chrono::microseconds look() const { return look_; }

  // The loop's next events, `events` of them, came `gap` after it ran out of work (looking and
  // sleeping together); `pipelined`: the work it had run out of held full-duplex calls. Only a
  // single event after half-duplex work counts as a reason to look: a loop whose wakes bring
  // several at once serves many callers and shares each wake among them, and a full-duplex caller
  // keeps requests in flight that one wake serves together; both leave the processor to others
  // meanwhile.
  void After(std::chrono::nanoseconds gap, int events, bool pipelined) {
    if (gap <= kMost && events == 1 && !pipelined) {
      look_ = std::clamp(look_ * 2, kFirst, kMost);
    } else {
      look_ /= 2;
      if (look_ < kFirst) look_ = std::chrono::microseconds(0);
    }
  }

 private:
  std::chrono::microseconds look_{0};
};

}  // namespace lib::evloop
