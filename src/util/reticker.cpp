#include "util/reticker.hpp"

namespace agent::util {

Reticker::Reticker() : task_([this] { Run(); }) {}

Reticker::~Reticker() {
  done_.close();
  task_.join();
  StopTicking();
  c_.close();  // releases a copier that is still handing over a tick
  for (auto& copier : copiers_) copier.task.join();
}

template <class V>
void Reticker::Request(const Chan<V>& ch, V value) {
  auto req = util::Send(ch, std::move(value));
  auto done = util::Recv(done_);
  Select(req, done);
}

void Reticker::Start(Clock::duration interval) { Request(start_, interval); }
void Reticker::Stop() { Request(stop_, Empty{}); }
void Reticker::Shutdown() { Request(shutdown_, Empty{}); }

void Reticker::Run() {
  for (;;) {
    auto start = util::Recv(start_);
    auto stop = util::Recv(stop_);
    auto shutdown = util::Recv(shutdown_);
    auto done = util::Recv(done_);
    switch (Select(start, stop, shutdown, done)) {
      case 0:
        if (state_ == RetickerState::ShutDown) break;
        StopTicking();
        ticker_ = std::make_unique<Ticker>(*start.value);
        StartCopier();
        state_ = RetickerState::Running;
        break;
      case 1:
        if (state_ == RetickerState::Running) {
          StopTicking();
          state_ = RetickerState::Stopped;
        }
        break;
      case 2:
        if (state_ == RetickerState::Running) {
          StopTicking();
          state_ = RetickerState::Stopped;
        }
        if (state_ == RetickerState::Stopped) {
          c_.close();
          state_ = RetickerState::ShutDown;
        }
        break;
      default:
        return;
    }
  }
}

void Reticker::StopTicking() {
  if (ticker_) {
    ticker_->Stop();
    ticker_.reset();
  }
  if (!copiers_.empty()) copiers_.back().stop.close();
  // Reap copiers that have ended; one still handing over a tick ends once the tick is taken.
  copiers_.remove_if([](Copier& c) {
    if (!c.finished.load()) return false;
    c.task.join();
    return true;
  });
}

void Reticker::StartCopier() {
  auto& copier = copiers_.emplace_back();
  copier.task = std::thread([this, from = ticker_->C(), &copier] {
    for (;;) {
      auto stop = util::Recv(copier.stop);
      auto tick = util::Recv(from);
      if (Select(stop, tick) != 1 || !tick.value) break;
      if (!c_.send(*tick.value)) break;
    }
    copier.finished.store(true);
  });
}

}  // namespace agent::util
