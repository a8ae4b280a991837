// Notifier: fans one event out to every subscriber queue. Notify hands the value to each
// subscriber in turn, waiting until that subscriber takes it; meanwhile the next Notify,
// Subscribe or Unsubscribe waits. A subscriber must therefore keep reading its queue for as long
// as it is subscribed. No thread of its own: the caller of Notify does the handing over.
//
// A part that has no task reading a queue watches instead: its callback runs on the caller of
// Notify, one event at a time in the order of the Notify calls, and must return at once (it
// queues the event for a task of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "util/chan.hpp"

namespace agent::util {

template <class T = Empty>
class Notifier {
 public:
  Notifier() = default;
  // Releases a Notify still blocked on a subscriber (the agent's notifiers live for ever).
  ~Notifier() { Close(); }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Adds c (adding one already there changes nothing).
  void Subscribe(const Chan<T>& c) {
    std::lock_guard serial(serial_);
    if (!closed_.closed()) subscribers_.emplace(c.id(), c);
  }
  // Removes c if present.
  void Unsubscribe(const Chan<T>& c) {
    std::lock_guard serial(serial_);
    if (!closed_.closed()) subscribers_.erase(c.id());
  }
  // Adds a callback that every later Notify calls first; gives the key that removes it.
  uint64_t Watch(std::function<void(const T&)> watcher) {
    std::lock_guard serial(serial_);
    const uint64_t key = ++last_key_;
    if (!closed_.closed()) watchers_.emplace(key, std::move(watcher));
    return key;
  }
  // Removes the callback; once it returns, the callback is not running and is never called again.
  void Unwatch(uint64_t key) {
    std::lock_guard serial(serial_);
    watchers_.erase(key);
  }
  // Calls every watcher, then hands the value to every current subscriber, in no fixed order,
  // each send waiting until the subscriber takes it (or the subscriber's queue is closed). Lost
  // when nobody is subscribed.
  void Notify(T value) {
    std::lock_guard serial(serial_);
    if (closed_.closed()) return;
    for (auto& [key, watcher] : watchers_) watcher(value);
    for (auto& [id, c] : subscribers_) {
      util::SendCase<T> deliver(c, value);
      util::RecvCase<Empty> closed(closed_);
      if (Select(deliver, closed) == 1) return;
    }
  }
  // Releases a Notify that is blocked; every later call returns at once and delivers nothing.
  // Subscriber queues are neither closed nor told.
  void Close() { closed_.close(); }
  // The same as Close.
  void Stop() { Close(); }

 private:
  std::mutex serial_;  // one request at a time, a Notify for the whole of its hand-over
  std::map<const void*, Chan<T>> subscribers_;
  std::map<uint64_t, std::function<void(const T&)>> watchers_;
  uint64_t last_key_ = 0;
  Chan<Empty> closed_;
};

}  // namespace agent::util
