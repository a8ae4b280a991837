#include "platform/lazy_task.hpp"

#include <utility>

namespace agent::platform {

LazyTask::LazyTask(std::string name, std::function<void()> pass, size_t stack)
    : name_(std::move(name)), pass_(std::move(pass)), stack_(stack) {}

LazyTask::~LazyTask() { Stop(); }

Result<void> LazyTask::Wake() {
  std::lock_guard lock(m_);
  if (stopped_) return {};
  requested_ = true;
  if (running_) return {};
  // A thread that is not running has ended its last pass and is returning: it only has to end.
  thread_.Join();
  auto started = Thread::Start(name_, [this] { run(); }, stack_);
  if (!started) return Fail(started.error());  // requested_ stays for the next wake
  thread_ = std::move(*started);
  running_ = true;
  return {};
}

void LazyTask::Drain() { settle(false); }

void LazyTask::Stop() { settle(true); }

void LazyTask::settle(bool stop) {
  std::unique_lock lock(m_);
  if (stop) stopped_ = true;
  requested_ = false;
  if (thread_.IsCurrent()) return;
  idle_.wait(lock, [this] { return !running_; });
  thread_.Join();  // it touches nothing of ours any more
}

void LazyTask::run() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (!requested_ || stopped_) {
        running_ = false;
        idle_.notify_all();
        return;
      }
      requested_ = false;
    }
    pass_();
  }
}

}  // namespace agent::platform
