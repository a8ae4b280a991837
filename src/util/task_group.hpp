// A set of threads started by one component. Threads that have ended are reaped whenever a new
// one is started, so the set never grows with uptime; Join waits for the rest.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace agent::util {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(m_);
    Reap();
    auto& task = tasks_.emplace_back(std::make_unique<Task>());
    Task* t = task.get();
    t->thread = std::thread([t, fn = std::move(fn)] {
      fn();
      t->finished.store(true);
    });
  }

  // Waits for every thread; must not be called from one of them.
  void Join() {
    std::list<std::unique_ptr<Task>> tasks;
    {
      std::lock_guard lock(m_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t->thread.join();
  }

  size_t Running() {
    std::lock_guard lock(m_);
    Reap();
    return tasks_.size();
  }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void Reap() {
    tasks_.remove_if([](const std::unique_ptr<Task>& t) {
      if (!t->finished.load()) return false;
      t->thread.join();
      return true;
    });
  }

  std::mutex m_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace agent::util
