/*
 * Sends the current time to a channel once per period, driven by one timer of the I/O loop. The
 * constructor sets the first due time and arms the timer, and each expiry offers a tick without
 * waiting and arms the next, until Stop sets the flag and cancels.
 */
#include "util/ticker.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace agent::util {

struct Ticker::State {
  State(boost::asio::io_context& ioc, Chan<Clock::time_point> ch, Clock::duration p)
      : timer(ioc), c(std::move(ch)), period(p) {}

  // Loop thread only.
  void Arm(const std::shared_ptr<State>& self) {
    timer.expires_at(next);
    timer.async_wait([self](boost::system::error_code ec) {
      // cancel() cannot recall an expiry already queued with success, so the flag is checked as
      // well.
      if (ec || self->stopped) return;
      const auto now = Clock::now();
      self->c.try_send(now);
      // A late wake-up does not cause a burst of ticks.
      self->next = std::max(self->next + self->period, now);
      self->Arm(self);
    });
  }

  boost::asio::steady_timer timer;
  const Chan<Clock::time_point> c;
  const Clock::duration period;
  Clock::time_point next{};
  bool stopped = false;  // loop thread only
};

Ticker::Ticker(platform::IoLoop& loop, Clock::duration period)
    : loop_(loop), state_(std::make_shared<State>(loop.Context(), c_, period)) {
  state_->next = Clock::now() + period;
  loop_.Call([&] { state_->Arm(state_); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  loop_.Call([&] {
    if (state_->stopped) return;
    state_->stopped = true;
    state_->timer.cancel();
  });
}

}  // namespace agent::util
