#include "util/reticker.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>

namespace agent::util {

// Touched on the loop thread only.
struct Reticker::State {
  State(boost::asio::io_context& ioc, Chan<Clock::time_point> ch, std::function<void(Clock::time_point)> on_tick)
      : timer(ioc), c(std::move(ch)), tick(std::move(on_tick)) {
    if (!tick) tick = [c = c](Clock::time_point now) { c.try_send(now); };
  }

  // A wait armed for an earlier schedule may already be queued with success when the timer is
  // cancelled; the generation tells it apart.
  void Arm(const std::shared_ptr<State>& self) {
    timer.expires_at(next);
    timer.async_wait([self, gen = generation](boost::system::error_code ec) {
      if (ec || gen != self->generation || self->state != RetickerState::Running) return;
      const auto now = Clock::now();
      // A late wake-up does not cause a burst of ticks.
      self->next = std::max(self->next + self->period, now);
      self->Arm(self);
      self->tick(now);  // after the arming, which a stop or restart from the tick cancels
    });
  }

  void Halt() {
    ++generation;
    timer.cancel();
  }

  boost::asio::steady_timer timer;
  const Chan<Clock::time_point> c;
  std::function<void(Clock::time_point)> tick;
  RetickerState state = RetickerState::Stopped;
  Clock::duration period{};
  Clock::time_point next{};
  uint64_t generation = 0;
};

Reticker::Reticker(platform::IoLoop& loop) : Reticker(loop, nullptr) {}

Reticker::Reticker(platform::IoLoop& loop, std::function<void(Clock::time_point)> on_tick)
    : loop_(loop), state_(std::make_shared<State>(loop.Context(), c_, std::move(on_tick))) {}

Reticker::~Reticker() {
  loop_.Call([&] {
    state_->Halt();
    state_->state = RetickerState::ShutDown;
  });
  c_.close();  // releases a consumer still waiting
}

void Reticker::Start(Clock::duration interval) {
  const auto start = Clock::now();
  loop_.Call([&] {
    if (state_->state == RetickerState::ShutDown) return;
    state_->Halt();
    state_->period = interval;
    state_->next = start + interval;
    state_->state = RetickerState::Running;
    state_->Arm(state_);
  });
}

void Reticker::Stop() {
  loop_.Call([&] {
    if (state_->state != RetickerState::Running) return;
    state_->Halt();
    state_->state = RetickerState::Stopped;
  });
}

void Reticker::Shutdown() {
  loop_.Call([&] {
    if (state_->state == RetickerState::ShutDown) return;
    state_->Halt();
    state_->state = RetickerState::ShutDown;
    state_->c.close();
  });
}

}  // namespace agent::util
