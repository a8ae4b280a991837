// The one way the agent starts a thread: named (visible in /proc/PID/task/*/comm) and with a
// small stack. Failing to get a thread is an error value, never an exception.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/error.hpp"

namespace agent::platform {

// 256 KiB: enough for every task of the agent, TLS handshakes included. Sanitizer builds get
// more, since their instrumentation multiplies stack use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kDefaultStack = 1024 * 1024;
#else
inline constexpr size_t kDefaultStack = 256 * 1024;
#endif

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread that is still joinable.
  ~Thread();

  // Starts fn on a new thread named `name` (at most 15 characters are kept).
  static Result<Thread> Start(std::string name, std::function<void()> fn, size_t stack = kDefaultStack);

  bool Joinable() const { return started_; }
  // Waits for the thread; must not be called from the thread itself.
  void Join();
  // Lets the thread run on by itself; it must not touch anything that may go away meanwhile.
  void Detach();
  // True when called from this thread.
  bool IsCurrent() const;

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace agent::platform
