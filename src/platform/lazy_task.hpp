// LazyTask: work that comes and goes, on a named thread that exists only while work is pending.
//
// Wake asks for a pass of the task's function. When no thread runs, Wake starts one (through
// Thread, so it is named and has a small stack); the thread runs passes while wakes are pending
// and ends when none is. Wakes that arrive while a pass runs coalesce into one more pass. The
// owner keeps what the work is about (a queue, a slot, a count) under its own lock; the pass takes
// it from there.
//
// Failing to start the thread is an error value for the caller to log; the wake stays pending and
// the next Wake tries again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "platform/error.hpp"
#include "platform/thread.hpp"

namespace agent::platform {

class LazyTask {
 public:
  LazyTask(std::string name, std::function<void()> pass, size_t stack = kDefaultStack);
  // Stops. It must not be destroyed from its own pass.
  ~LazyTask();
  LazyTask(const LazyTask&) = delete;
  LazyTask& operator=(const LazyTask&) = delete;

  // Asks for a pass; starts the thread when none runs. After Stop it does nothing.
  Result<void> Wake();
  // Drops the wakes not served yet and waits until no pass runs and the thread has ended. Later
  // wakes start the task again. Called from the pass itself it returns at once.
  void Drain();
  // Drain, for good: no pass starts once it returns, later wakes do nothing. Called from the
  // pass itself it does not wait for the pass; a later Stop or the destructor does. Idempotent.
  void Stop();

 private:
  void run();
  void settle(bool stop);

  const std::string name_;
  const std::function<void()> pass_;
  const size_t stack_;

  std::mutex m_;
  std::condition_variable idle_;  // running_ has become false
  bool requested_ = false;        // a pass was asked for and has not begun yet
  bool running_ = false;          // the thread is at work (or starting)
  bool stopped_ = false;
  Thread thread_;
};

}  // namespace agent::platform
