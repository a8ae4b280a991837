// A periodic ticker delivering on a channel that holds at most one pending tick; ticks that
// nobody takes are dropped. The first tick comes one period after the start.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/chan.hpp"

namespace agent::util {

class Ticker {
 public:
  explicit Ticker(Clock::duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<Clock::time_point>& C() const { return c_; }
  // Ends the ticking; the channel stays open and delivers nothing more.
  void Stop();

 private:
  void Run(Clock::duration period);

  Chan<Clock::time_point> c_{1};
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread task_;
};

}  // namespace agent::util
