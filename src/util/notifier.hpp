// Notifier: fans one event out to every subscriber queue, from a task of its own. Every request
// (subscribe, unsubscribe, notify, stop) is a rendezvous with that task, and a notification is
// handed to each subscriber in turn, waiting until that subscriber takes it: a subscriber must
// keep reading its queue for as long as it is subscribed.
#pragma once

#include <map>
#include <thread>

#include "util/chan.hpp"

namespace agent::util {

template <class T = Empty>
class Notifier {
 public:
  Notifier() : task_([this] { Run(); }) {}
  // Releases the task and anybody still waiting on it (the agent's notifiers live for ever).
  ~Notifier() {
    done_.close();
    task_.join();
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Subscribe(const Chan<T>& c) { Request(subscribe_, c); }
  void Unsubscribe(const Chan<T>& c) { Request(unsubscribe_, c); }
  void Notify(T value) { Request(notify_, std::move(value)); }
  void Stop() { Request(stop_, Empty{}); }

 private:
  template <class V>
  void Request(const Chan<V>& ch, V value) {
    auto req = util::Send(ch, std::move(value));
    auto done = util::Recv(done_);
    Select(req, done);
  }

  void Run() {
    for (;;) {
      auto sub = util::Recv(subscribe_);
      auto unsub = util::Recv(unsubscribe_);
      auto note = util::Recv(notify_);
      auto stop = util::Recv(stop_);
      auto done = util::Recv(done_);
      switch (Select(sub, unsub, note, stop, done)) {
        case 0:
          chanMap_.emplace(sub.value->id(), *sub.value);
          break;
        case 1:
          chanMap_.erase(unsub.value->id());
          break;
        case 2:
          for (auto& [id, c] : chanMap_) {
            auto deliver = util::Send(c, *note.value);
            auto quit = util::Recv(done_);
            if (Select(deliver, quit) == 1) return;
          }
          break;
        default:
          return;
      }
    }
  }

  std::map<const void*, Chan<T>> chanMap_;
  Chan<Chan<T>> subscribe_;
  Chan<Chan<T>> unsubscribe_;
  Chan<T> notify_;
  Chan<Empty> stop_;
  Chan<Empty> done_;
  std::thread task_;
};

}  // namespace agent::util
