#include "util/chan.hpp"

namespace agent::util::detail {
namespace {

// The distinct channel locks of a select, in address order, so that two selects over the same
// channels always lock them in the same order.
class LockSet {
 public:
  LockSet(CaseBase* const* cases, size_t n) {
    chans_.reserve(n);
    for (size_t i = 0; i < n; ++i) chans_.push_back(cases[i]->chan());
    std::sort(chans_.begin(), chans_.end());
    chans_.erase(std::unique(chans_.begin(), chans_.end()), chans_.end());
    for (auto* c : chans_) c->m.lock();
  }
  ~LockSet() { Unlock(); }
  void Unlock() {
    for (auto it = chans_.rbegin(); it != chans_.rend(); ++it) (*it)->m.unlock();
    chans_.clear();
  }

 private:
  std::vector<ChanBase*> chans_;
};

}  // namespace

int SelectImpl(CaseBase* const* cases, size_t n, std::optional<Clock::time_point> deadline, bool block) {
  Waiter w;
  const int timeout_idx = static_cast<int>(n);
  {
    LockSet locks(cases, n);
    for (size_t i = 0; i < n; ++i) {
      if (cases[i]->TryNow(w, static_cast<int>(i))) return static_cast<int>(i);
    }
    if (!block || (deadline && Clock::now() >= *deadline)) return kTimedOut;
    for (size_t i = 0; i < n; ++i) cases[i]->Park(w, static_cast<int>(i));
  }
  {
    std::unique_lock lock(w.m);
    if (deadline) {
      if (!w.cv.wait_until(lock, *deadline, [&] { return w.done; })) {
        // Our own deadline claims the waiter, unless a peer claimed it first and is about to
        // wake us with its transfer done.
        if (!w.Claim(timeout_idx)) w.cv.wait(lock, [&] { return w.done; });
      }
    } else {
      w.cv.wait(lock, [&] { return w.done; });
    }
  }
  for (size_t i = 0; i < n; ++i) cases[i]->Unpark(w);
  const int fired = w.fired.load();
  return fired == timeout_idx ? kTimedOut : fired;
}

}  // namespace agent::util::detail
