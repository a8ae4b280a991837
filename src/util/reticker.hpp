// Reticker: a periodic ticker that other tasks can start with a new period, stop and shut down,
// whose ticks always arrive on the same queue C. One timer of the I/O loop and one channel: C
// holds at most one pending tick and ticks that nobody takes are dropped. No thread of its own.
// Code that lives on the loop itself takes its ticks as calls on the loop instead.
#pragma once

#include <functional>
#include <memory>

#include "platform/io_loop.hpp"
#include "util/chan.hpp"

namespace agent::util {

enum class RetickerState { Running = 0, Stopped = 1, ShutDown = 2 };

class Reticker {
 public:
  explicit Reticker(platform::IoLoop& loop);
  // Ticks call `on_tick` on the loop instead of reaching C. It may stop or restart the reticker.
  Reticker(platform::IoLoop& loop, std::function<void(Clock::time_point)> on_tick);
  // Stops ticking and closes C. Once it returns no timer handler touches the reticker.
  ~Reticker();
  Reticker(const Reticker&) = delete;
  Reticker& operator=(const Reticker&) = delete;

  // (Re)starts ticking with the period; the first tick comes one period after this call, whatever
  // the previous period's schedule was.
  void Start(Clock::duration interval);
  // Pauses ticking. A tick already pending on C stays there.
  void Stop();
  // Stops for good and closes C (a consumer drains a pending tick, then sees C closed). Start
  // after Shutdown does nothing.
  void Shutdown();

  const Chan<Clock::time_point>& C() const { return c_; }

 private:
  struct State;

  platform::IoLoop& loop_;
  Chan<Clock::time_point> c_{1};
  std::shared_ptr<State> state_;  // shared with the timer wait in flight
};

}  // namespace agent::util
