#include "util/ticker.hpp"

namespace agent::util {

Ticker::Ticker(Clock::duration period) : task_([this, period] { Run(period); }) {}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void Ticker::Run(Clock::duration period) {
  auto next = Clock::now() + period;
  std::unique_lock lock(m_);
  while (!cv_.wait_until(lock, next, [&] { return stopped_; })) {
    const auto now = Clock::now();
    c_.try_send(now);
    // A late wake-up does not cause a burst of ticks.
    next = std::max(next + period, now);
  }
}

}  // namespace agent::util
