// Reticker: a periodic ticker that other tasks can start with a new period, stop and shut down,
// whose ticks always arrive on the same queue C. Driven only through queues served by a control
// task of its own. A tick is handed over by a copier task: a slow consumer receives at most the
// tick being handed over plus the one the underlying ticker holds; further ticks are dropped.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "util/chan.hpp"
#include "util/ticker.hpp"

namespace agent::util {

enum class RetickerState { Running = 0, Stopped = 1, ShutDown = 2 };

class Reticker {
 public:
  Reticker();
  ~Reticker();
  Reticker(const Reticker&) = delete;
  Reticker& operator=(const Reticker&) = delete;

  // (Re)starts ticking with the period; the first tick comes one period later.
  void Start(Clock::duration interval);
  // Pauses ticking.
  void Stop();
  // Stops for good and closes C. Start after Shutdown is not allowed.
  void Shutdown();

  const Chan<Clock::time_point>& C() const { return c_; }

 private:
  struct Copier {
    Chan<Empty> stop;
    std::atomic<bool> finished{false};
    std::thread task;
  };

  template <class V>
  void Request(const Chan<V>& ch, V value);
  void Run();
  void StopTicking();
  void StartCopier();

  Chan<Clock::time_point> c_;
  Chan<Clock::duration> start_;
  Chan<Empty> stop_;
  Chan<Empty> shutdown_;
  Chan<Empty> done_;

  // Owned by the control task.
  RetickerState state_ = RetickerState::Stopped;
  std::unique_ptr<Ticker> ticker_;
  std::list<Copier> copiers_;

  std::thread task_;
};

}  // namespace agent::util
