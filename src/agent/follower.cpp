/*
 * Turns link events into queued duties and runs them one at a time. connected() and disconnected()
 * tell the reporter directly and leave the rest to enqueue(), which wakes task_ so that pass()
 * empties the queue through run(). m_ guards only the queue and is released while a duty runs, so
 * new events can be queued meanwhile.
 */
#include "agent/follower.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace agent::core {

LinkFollower::LinkFollower(MessageHandler& handler, conn::LinkReporter& reporter)
    : handler_(handler), reporter_(reporter) {}

LinkFollower::~LinkFollower() { Stop(); }

// The list has no lock and run() walks it on another task, so it must not change once events
// arrive.
void LinkFollower::OnDisconnect(std::function<void()> action) { on_disconnect_.push_back(std::move(action)); }

void LinkFollower::Follow(util::Notifier<conn::LinkEvent>& after_connect,
                          util::Notifier<conn::LinkEvent>& after_disconnect) {
  watches_.push_back({&after_connect, after_connect.Watch([this](const conn::LinkEvent& link) { connected(link); })});
  watches_.push_back({&after_disconnect, after_disconnect.Watch([this](const conn::LinkEvent&) { disconnected(); })});
}

void LinkFollower::Stop() {
  for (const Watch& w : watches_) w.notifier->Unwatch(w.key);  // no event comes in any more
  watches_.clear();
  {
    // Emptied before the task is stopped, so a pass in progress finds nothing more after its
    // current duty.
    std::lock_guard lock(m_);
    pending_.clear();
  }
  task_.Stop();
}

void LinkFollower::connected(const conn::LinkEvent& link) {
  reporter_.LinkStarted(link);
  enqueue(link);
}

void LinkFollower::disconnected() {
  reporter_.LinkEnded();
  enqueue(std::nullopt);
}

void LinkFollower::enqueue(Duty duty) {
  {
    std::lock_guard lock(m_);
    // A newer event means every link registered so far has broken: those registrations are
    // pointless now (and would give up at once).
    std::erase_if(pending_, [](const Duty& d) { return d.has_value(); });
    // With a close-all and a registration queued, another break removes the registration and adds
    // nothing, as the waiting close-all covers both.
    if (duty || pending_.empty()) pending_.push_back(std::move(duty));
  }
  if (auto woken = task_.Wake(); !woken) {
    LOG_ERRORF("Failed to start the link follower, doing its duties on the connection's task: {}", woken.error());
    pass();
  }
}

void LinkFollower::pass() {
  std::lock_guard one_at_a_time(pass_m_);
  for (;;) {
    Duty duty;
    {
      std::lock_guard lock(m_);
      if (pending_.empty()) return;
      duty = std::move(pending_.front());
      pending_.pop_front();
    }
    run(duty);
  }
}

void LinkFollower::run(const Duty& duty) {
  if (duty) {
    handler_.Register(*duty);
  } else {
    for (auto& action : on_disconnect_) action();
  }
}

}  // namespace agent::core
