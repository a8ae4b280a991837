// A periodic ticker delivering on a channel that holds at most one pending tick; ticks that
// nobody takes are dropped. The first tick comes one period after the start. It is a reticker
// started once: one timer of the I/O loop and no thread of its own.
#pragma once

#include "util/reticker.hpp"

namespace agent::util {

class Ticker {
 public:
  Ticker(platform::IoLoop& loop, Clock::duration period) : ticks_(loop) { ticks_.Start(period); }

  const Chan<Clock::time_point>& C() const { return ticks_.C(); }
  // Ends the ticking; the channel stays open and delivers nothing more (a tick already pending
  // stays). Once it returns no timer handler touches the ticker. Destruction closes the channel.
  void Stop() { ticks_.Stop(); }

 private:
  Reticker ticks_;
};

}  // namespace agent::util
