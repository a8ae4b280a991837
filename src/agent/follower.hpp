// The link follower: follows the management connection's after-connect and after-disconnect
// events and does what each one asks of the device. After every connection it registers the
// device; after every break it runs the disconnect actions (close every tunnel, kill every shell
// session, in the order they were wired). It tells the reporter (the statistics notifier) of each
// event at once, in the order of the events.
//
// The connection never waits for it: the events are queued on the connection's own task and the
// duties run one at a time, in the order of the events, on a task of their own ("follower") that
// exists only while there are some. So neither a registration waiting for the write pump nor a
// close-all waiting behind a tunnel operation holds up the connection or a later event. Duties that
// a later event makes pointless are dropped: the registration of a link that has broken since, and
// a second close-all in a row.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/dispatcher.hpp"
#include "conn/conn.hpp"
#include "platform/lazy_task.hpp"
#include "util/notifier.hpp"

namespace agent::core {

class LinkFollower {
 public:
  LinkFollower(MessageHandler& handler, conn::LinkReporter& reporter);
  // Stops.
  ~LinkFollower();
  LinkFollower(const LinkFollower&) = delete;
  LinkFollower& operator=(const LinkFollower&) = delete;

  // Wiring at start-up, before Follow: an action of every break, run after the ones before it.
  void OnDisconnect(std::function<void()> action);
  // Follows the two notifiers from now on, until Stop.
  void Follow(util::Notifier<conn::LinkEvent>& after_connect, util::Notifier<conn::LinkEvent>& after_disconnect);
  // Stops following, drops the duties not begun and waits for the one in progress.
  void Stop();

 private:
  // A registration for the link, or (none) the disconnect actions.
  using Duty = std::optional<conn::LinkEvent>;

  void connected(const conn::LinkEvent& link);
  void disconnected();
  void enqueue(Duty duty);
  void pass();
  void run(const Duty& duty);

  MessageHandler& handler_;
  conn::LinkReporter& reporter_;
  std::vector<std::function<void()>> on_disconnect_;

  struct Watch {
    util::Notifier<conn::LinkEvent>* notifier;
    uint64_t key;
  };
  std::vector<Watch> watches_;  // set by Follow, cleared by Stop (both on the start-up task)

  std::mutex m_;
  std::deque<Duty> pending_;  // at most a close-all and a registration
  std::mutex pass_m_;         // one pass at a time, also when a pass runs on the connection's task
  platform::LazyTask task_{"follower", [this] { pass(); }};
};

}  // namespace agent::core
