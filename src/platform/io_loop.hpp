// The agent's one I/O loop: a single network thread ("io") running one io_context for every
// WebSocket link, the local API server, every timer and every descriptor the agent waits on.
// Tasks reach it through Post and the blocking Call; code on the loop must never block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/error.hpp"
#include "platform/thread.hpp"

namespace agent::platform {

// A value handed from one thread to another that waits for it; the first Set wins.
template <class T>
class Completion {
 public:
  void Set(T value) {
    std::lock_guard lock(m_);
    if (value_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

class IoLoop {
 public:
  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Starts the loop's thread. The loop runs until Stop, even with nothing to do.
  Result<void> Start();
  // Ends the loop and waits for its thread. Handlers already posted still run (on the caller's
  // thread); Post and Call afterwards run their function at once on the caller's thread.
  void Stop();

  boost::asio::io_context& Context() { return ioc_; }
  // True on the loop's thread.
  bool OnLoop() const;

  void Post(std::function<void()> fn);

  // Runs fn on the loop and waits for its result; on the loop itself, fn runs at once.
  template <class F>
  std::invoke_result_t<F&> Call(F&& fn);

 private:
  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  mutable std::mutex m_;
  bool running_ = false;
  std::atomic<std::thread::id> loop_thread_{};  // set by the loop's thread itself
  Thread thread_;
};

template <class F>
std::invoke_result_t<F&> IoLoop::Call(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (OnLoop()) return fn();
  if constexpr (std::is_void_v<R>) {
    Completion<bool> done;
    Post([&] {
      fn();
      done.Set(true);
    });
    done.Wait();
  } else {
    Completion<R> done;
    Post([&] { done.Set(fn()); });
    return done.Wait();
  }
}

// Calls a function on the loop each time a descriptor (not owned) becomes readable, until
// Cancel. The function must consume what made the descriptor readable, or it is called again.
class ReadableWatch {
 public:
  ReadableWatch(IoLoop& loop, int fd, std::function<void()> on_readable);
  // Cancels.
  ~ReadableWatch();
  ReadableWatch(const ReadableWatch&) = delete;
  ReadableWatch& operator=(const ReadableWatch&) = delete;

  // Returns once the function is not running and will not run again. Safe from the function
  // itself and from any thread.
  void Cancel();

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& state);

  IoLoop& loop_;
  std::shared_ptr<State> state_;  // shared with the wait in flight, which may outlive the watch
};

}  // namespace agent::platform
