// Go-like channels and select.
//
// Chan<T> is a handle on a shared queue. Capacity 0 is a rendezvous: a send returns only when a
// receiver has taken the value. Capacity N buffers N values. Closing wakes every waiter: pending
// and later sends fail (return false), receivers drain what is buffered and then see the end.
//
// Select waits for the first ready of several cases (Recv, Send) and an optional deadline.
// Exactly one case fires and no value is lost or duplicated. While a select arms its cases it
// holds the locks of all its channels (taken in address order), so nobody can claim its waiter
// half-way; once parked, a peer claims the waiter atomically (one compare-and-swap) and completes
// the transfer under that channel's lock before waking it. Nothing polls.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace agent::util {

using Clock = std::chrono::steady_clock;
inline constexpr int kTimedOut = -1;

namespace detail {

// One parked select. Claimed at most once: by a peer completing one of its cases, or by its own
// deadline.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> fired{-1};
  bool done = false;

  bool Claim(int idx) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, idx, std::memory_order_acq_rel);
  }
  void Wake() {
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  }
};

struct ChanBase {
  std::mutex m;
};

// The operations select needs from a case, independent of the value type.
class CaseBase {
 public:
  virtual ~CaseBase() = default;
  virtual ChanBase* chan() const = 0;
  // Channel locked, waiter not yet visible to peers: complete at once if possible.
  virtual bool TryNow(Waiter& w, int idx) = 0;
  // Channel locked: park the waiter on the channel.
  virtual void Park(Waiter& w, int idx) = 0;
  // Channel not locked: remove every entry of the waiter from the channel.
  virtual void Unpark(Waiter& w) = 0;
};

int SelectImpl(CaseBase* const* cases, size_t n, std::optional<Clock::time_point> deadline, bool block);

}  // namespace detail

template <class T>
class Chan;
template <class T>
class RecvCase;
template <class T>
class SendCase;

namespace detail {

template <class T>
struct ChanState : ChanBase {
  struct Receiver {
    Waiter* w;
    int idx;
    std::optional<T>* out;
  };
  struct Sender {
    Waiter* w;
    int idx;
    T* value;
    bool* ok;
  };

  explicit ChanState(size_t cap) : capacity(cap) {}

  const size_t capacity;
  std::deque<T> buf;
  bool closed = false;
  std::list<Receiver> recvq;
  std::list<Sender> sendq;

  // A parked peer other than `self` whose waiter we could claim, or none. Entries of peers
  // claimed elsewhere are stale and dropped on the way.
  template <class Queue>
  static std::optional<typename Queue::value_type> TakePeer(Queue& queue, const Waiter* self) {
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->w == self) {
        ++it;
        continue;
      }
      auto peer = *it;
      it = queue.erase(it);
      if (peer.w->Claim(peer.idx)) return peer;
    }
    return std::nullopt;
  }
  std::optional<Sender> TakeSender(const Waiter* self) { return TakePeer(sendq, self); }
  std::optional<Receiver> TakeReceiver(const Waiter* self) { return TakePeer(recvq, self); }
};

}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Blocks until the value is taken (or buffered). False when the channel is closed.
  bool send(T value) const;
  // Blocks until a value arrives; empty once the channel is closed and drained.
  std::optional<T> recv() const;
  // Never block. try_send gives false (dropping the value) when it cannot complete at once.
  bool try_send(T value) const;
  std::optional<T> try_recv() const;
  // Wait at most until the deadline.
  bool send_until(T value, Clock::time_point deadline) const;

  void close() const {
    std::lock_guard lock(s_->m);
    if (s_->closed) return;
    s_->closed = true;
    for (auto& r : s_->recvq) {
      if (r.w->Claim(r.idx)) {
        r.out->reset();
        r.w->Wake();
      }
    }
    for (auto& s : s_->sendq) {
      if (s.w->Claim(s.idx)) {
        *s.ok = false;
        s.w->Wake();
      }
    }
    s_->recvq.clear();
    s_->sendq.clear();
  }

  bool closed() const {
    std::lock_guard lock(s_->m);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard lock(s_->m);
    return s_->buf.size();
  }
  size_t capacity() const { return s_->capacity; }

  // Identity: two handles are equal when they share the queue.
  bool operator==(const Chan& other) const { return s_ == other.s_; }
  const void* id() const { return s_.get(); }

 private:
  friend class RecvCase<T>;
  friend class SendCase<T>;
  std::shared_ptr<detail::ChanState<T>> s_;
};

// Receive case: after it fired, `value` holds the value, or is empty if the channel was closed.
template <class T>
class RecvCase final : public detail::CaseBase {
 public:
  explicit RecvCase(const Chan<T>& ch) : s_(ch.s_) {}
  std::optional<T> value;

  detail::ChanBase* chan() const override { return s_.get(); }

  bool TryNow(detail::Waiter& w, int idx) override {
    auto& s = *s_;
    if (!s.buf.empty()) {
      w.fired.store(idx);
      value = std::move(s.buf.front());
      s.buf.pop_front();
      // Room was made: move a parked sender's value into the buffer.
      if (auto snd = s.TakeSender(&w)) {
        s.buf.push_back(std::move(*snd->value));
        *snd->ok = true;
        snd->w->Wake();
      }
      return true;
    }
    if (auto snd = s.TakeSender(&w)) {
      w.fired.store(idx);
      value = std::move(*snd->value);
      *snd->ok = true;
      snd->w->Wake();
      return true;
    }
    if (s.closed) {
      w.fired.store(idx);
      value.reset();
      return true;
    }
    return false;
  }
  void Park(detail::Waiter& w, int idx) override { s_->recvq.push_back({&w, idx, &value}); }
  void Unpark(detail::Waiter& w) override {
    std::lock_guard lock(s_->m);
    s_->recvq.remove_if([&](const auto& r) { return r.w == &w; });
  }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
};

// Send case: after it fired, ok() tells whether the value was delivered (false: channel closed).
template <class T>
class SendCase final : public detail::CaseBase {
 public:
  SendCase(const Chan<T>& ch, T v) : s_(ch.s_), value_(std::move(v)) {}
  bool ok() const { return ok_; }

  detail::ChanBase* chan() const override { return s_.get(); }

  bool TryNow(detail::Waiter& w, int idx) override {
    auto& s = *s_;
    if (s.closed) {
      w.fired.store(idx);
      ok_ = false;
      return true;
    }
    if (auto rcv = s.TakeReceiver(&w)) {
      w.fired.store(idx);
      *rcv->out = std::move(value_);
      ok_ = true;
      rcv->w->Wake();
      return true;
    }
    if (s.buf.size() < s.capacity) {
      w.fired.store(idx);
      s.buf.push_back(std::move(value_));
      ok_ = true;
      return true;
    }
    return false;
  }
  void Park(detail::Waiter& w, int idx) override { s_->sendq.push_back({&w, idx, &value_, &ok_}); }
  void Unpark(detail::Waiter& w) override {
    std::lock_guard lock(s_->m);
    s_->sendq.remove_if([&](const auto& s) { return s.w == &w; });
  }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
  T value_;
  bool ok_ = false;
};

template <class T>
RecvCase<T> Recv(const Chan<T>& ch) {
  return RecvCase<T>(ch);
}
template <class T, class V>
SendCase<T> Send(const Chan<T>& ch, V&& v) {
  return SendCase<T>(ch, T(std::forward<V>(v)));
}

// Blocks until one case fires; gives its position.
template <class... Cases>
int Select(Cases&... cases) {
  detail::CaseBase* list[] = {&cases...};
  return detail::SelectImpl(list, sizeof...(Cases), std::nullopt, true);
}

// As Select, but gives kTimedOut once the deadline has passed.
template <class... Cases>
int SelectUntil(Clock::time_point deadline, Cases&... cases) {
  detail::CaseBase* list[] = {&cases...};
  return detail::SelectImpl(list, sizeof...(Cases), deadline, true);
}

// Fires a case that is ready now, or gives kTimedOut.
template <class... Cases>
int TrySelect(Cases&... cases) {
  detail::CaseBase* list[] = {&cases...};
  return detail::SelectImpl(list, sizeof...(Cases), std::nullopt, false);
}

// A run-time list of cases, for a select over a number of channels known only at run time.
inline int SelectList(const std::vector<detail::CaseBase*>& cases, std::optional<Clock::time_point> deadline) {
  return detail::SelectImpl(cases.data(), cases.size(), deadline, true);
}

template <class T>
bool Chan<T>::send(T value) const {
  SendCase<T> c(*this, std::move(value));
  Select(c);
  return c.ok();
}

template <class T>
std::optional<T> Chan<T>::recv() const {
  RecvCase<T> c(*this);
  Select(c);
  return std::move(c.value);
}

template <class T>
bool Chan<T>::try_send(T value) const {
  SendCase<T> c(*this, std::move(value));
  return TrySelect(c) == 0 && c.ok();
}

template <class T>
std::optional<T> Chan<T>::try_recv() const {
  RecvCase<T> c(*this);
  if (TrySelect(c) != 0) return std::nullopt;
  return std::move(c.value);
}

template <class T>
bool Chan<T>::send_until(T value, Clock::time_point deadline) const {
  SendCase<T> c(*this, std::move(value));
  return SelectUntil(deadline, c) == 0 && c.ok();
}

// The empty value that signal channels carry.
struct Empty {};

// Waits for `d` unless `stop` is closed (or signalled) first; false when stopped.
inline bool Pause(const Chan<Empty>& stop, Clock::duration d) {
  RecvCase<Empty> stopped(stop);
  return SelectUntil(Clock::now() + d, stopped) == kTimedOut;
}

}  // namespace agent::util
