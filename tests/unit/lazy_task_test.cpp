#include "platform/lazy_task.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "lazytest";

// Passes that block until the test lets them go, counting how many began.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(m_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Lets every pass go from now on.
  void Release() {
    std::lock_guard lock(m_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitBegun(size_t n) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, 5s, [&] { return begun_ >= n; });
  }
  size_t Begun() {
    std::lock_guard lock(m_);
    return begun_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  size_t begun_ = 0;
  bool open_ = false;
};

TEST(LazyTask, WakesDuringAPassCoalesceIntoOneMore) {
  Gate gate;
  LazyTask task(kName, [&] { gate.Pass(); });
  ASSERT_TRUE(task.Wake());
  ASSERT_TRUE(gate.WaitBegun(1));
  EXPECT_EQ(test::Threads(kName), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(task.Wake());
  gate.Release();
  ASSERT_TRUE(gate.WaitBegun(2));
  // Then idle: the thread ends by itself, after exactly one more pass.
  EXPECT_TRUE(test::Eventually([] { return test::Threads(kName) == 0; }));
  EXPECT_EQ(gate.Begun(), 2u);
}

TEST(LazyTask, EndsWhenIdleAndStartsAgainAtTheNextWake) {
  Gate gate;
  gate.Release();
  LazyTask task(kName, [&] { gate.Pass(); });
  EXPECT_EQ(test::Threads(kName), 0u);  // nothing before the first wake
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(task.Wake());
    ASSERT_TRUE(gate.WaitBegun(round));
    EXPECT_TRUE(test::Eventually([] { return test::Threads(kName) == 0; })) << "round " << round;
  }
  EXPECT_EQ(gate.Begun(), 3u);
}

// Settles (stops or drains) the task while a pass is blocked and another wake is pending: the
// call waits for the pass, the pending wake is dropped and the thread is gone afterwards.
void SettleWhileAPassRuns(LazyTask& task, Gate& gate, void (LazyTask::*settle)()) {
  ASSERT_TRUE(task.Wake());
  ASSERT_TRUE(gate.WaitBegun(1));
  ASSERT_TRUE(task.Wake());  // pending
  std::atomic<bool> settling{false}, settled{false};
  std::thread settler([&] {
    settling = true;
    (task.*settle)();
    settled = true;
  });
  ASSERT_TRUE(test::Eventually([&] { return settling.load(); }));
  EXPECT_TRUE(test::Consistently([&] { return !settled; }, 50ms));  // it waits for the blocked pass
  gate.Release();
  settler.join();
  EXPECT_EQ(gate.Begun(), 1u);
  EXPECT_EQ(test::Threads(kName), 0u);
}

TEST(LazyTask, StopWaitsForThePassAndEndsTheTaskForGood) {
  Gate gate;
  LazyTask task(kName, [&] { gate.Pass(); });
  SettleWhileAPassRuns(task, gate, &LazyTask::Stop);
  EXPECT_TRUE(task.Wake());  // does nothing
  task.Stop();               // twice is harmless
  EXPECT_EQ(gate.Begun(), 1u);
  EXPECT_EQ(test::Threads(kName), 0u);
}

TEST(LazyTask, DrainWaitsAndLaterWakesStartItAgain) {
  Gate gate;
  LazyTask task(kName, [&] { gate.Pass(); });
  SettleWhileAPassRuns(task, gate, &LazyTask::Drain);
  ASSERT_TRUE(task.Wake());
  EXPECT_TRUE(gate.WaitBegun(2));
}

TEST(LazyTask, StopAndDrainFromThePassDoNotWaitForThemselves) {
  std::atomic<int> passes{0};
  LazyTask* self = nullptr;
  LazyTask task(kName, [&] {
    ++passes;
    self->Drain();
    (void)self->Wake();
    self->Stop();
  });
  self = &task;
  ASSERT_TRUE(task.Wake());
  EXPECT_TRUE(test::Eventually([&] { return passes == 1 && test::Threads(kName) == 0; }));
  task.Stop();  // joins the thread that stopped itself
  EXPECT_EQ(passes, 1);
}

TEST(LazyTask, AThreadThatCannotStartIsAnErrorAndTheWakeStaysPending) {
  std::atomic<int> passes{0};
  // No thread gets a stack of the whole address space (half of it can be had in a 32-bit process
  // emulated on a 64-bit machine).
  LazyTask task(kName, [&] { ++passes; }, SIZE_MAX / 4096 * 4096);
  auto woken = task.Wake();
  ASSERT_FALSE(woken);
  EXPECT_NE(woken.error().text().find("start thread lazytest"), std::string::npos) << woken.error().text();
  EXPECT_FALSE(task.Wake());  // tried again
  task.Stop();
  EXPECT_EQ(passes, 0);
}

// Wakes from many threads while passes run: none is lost (a pass begins after the last wake), and
// the thread ends once they stop.
TEST(LazyTask, NoWakeIsLostUnderContention) {
  std::mutex m;
  uint64_t asked = 0, seen = 0, passes = 0;
  LazyTask task(kName, [&] {
    std::lock_guard lock(m);
    seen = asked;
    ++passes;
  });
  std::vector<std::thread> wakers;
  for (int t = 0; t < 4; ++t) {
    wakers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lock(m);
          ++asked;
        }
        ASSERT_TRUE(task.Wake());
      }
    });
  }
  for (auto& w : wakers) w.join();
  EXPECT_TRUE(test::Eventually([&] {
    std::lock_guard lock(m);
    return seen == 2000;
  }));
  EXPECT_TRUE(test::Eventually([] { return test::Threads(kName) == 0; }));
  std::lock_guard lock(m);
  EXPECT_LE(passes, 2000u);
}

}  // namespace
}  // namespace agent::platform
