// A periodic ticker delivering on a channel that holds at most one pending tick; ticks that
// nobody takes are dropped. The first tick comes one period after the start. Driven by a timer of
// the I/O loop: the ticker has no thread of its own.
#pragma once

#include <memory>

#include "platform/io_loop.hpp"
#include "util/chan.hpp"

namespace agent::util {

class Ticker {
 public:
  Ticker(platform::IoLoop& loop, Clock::duration period);
  // Stops.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<Clock::time_point>& C() const { return c_; }
  // Ends the ticking; the channel stays open and delivers nothing more (a tick already pending
  // stays). Once it returns no timer handler touches the ticker.
  void Stop();

 private:
  struct State;

  platform::IoLoop& loop_;
  Chan<Clock::time_point> c_{1};
  std::shared_ptr<State> state_;  // shared with the timer wait in flight
};

}  // namespace agent::util
