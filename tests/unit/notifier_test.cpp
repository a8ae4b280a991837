#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/io_loop.hpp"
#include "test_support.hpp"
#include "util/notifier.hpp"
#include "util/reticker.hpp"
#include "util/ticker.hpp"

namespace agent::util {
namespace {

using namespace std::chrono_literals;

TEST(Notifier, WithoutSubscribersTheEventIsLost) {
  Notifier<int> n;
  n.Notify(1);  // returns at once
  Chan<int> late;
  n.Subscribe(late);
  EXPECT_EQ(late.try_recv(), std::nullopt);  // a later subscriber does not get it
  std::thread t([&] { n.Notify(2); });
  EXPECT_EQ(late.recv(), 2);
  t.join();
}

TEST(Notifier, FansOutToEverySubscriberAndUnsubscribes) {
  Notifier<int> n;
  Chan<int> a, b;
  n.Subscribe(a);
  n.Subscribe(b);
  n.Subscribe(a);  // twice changes nothing
  std::thread t([&] { n.Notify(7); });
  // Subscribers are served in no fixed order: take from whichever is handed the value first.
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    RecvCase<int> from_a(a), from_b(b);
    const int which = Select(from_a, from_b);
    got.push_back(std::string(which == 0 ? "a" : "b") + std::to_string(which == 0 ? *from_a.value : *from_b.value));
  }
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"a7", "b7"}));
  t.join();
  n.Unsubscribe(b);
  std::thread t2([&] { n.Notify(8); });
  EXPECT_EQ(a.recv(), 8);
  t2.join();
  EXPECT_EQ(b.try_recv(), std::nullopt);
}

// A watcher is called on the notifying thread, in the order of the events, before any queue is
// handed the value; once removed, or once the notifier is closed, it is called no more.
TEST(Notifier, WatchersAreCalledInOrderUntilRemoved) {
  Notifier<int> n;
  std::vector<int> seen;
  const auto key = n.Watch([&](const int& v) { seen.push_back(v); });
  n.Notify(1);  // no subscriber queue: returns once the watcher has run
  n.Notify(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  Chan<int> queue;
  n.Subscribe(queue);
  std::thread t([&] { n.Notify(3); });
  EXPECT_EQ(queue.recv(), 3);
  t.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  n.Unsubscribe(queue);
  n.Unwatch(key);
  n.Notify(4);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  n.Watch([&](const int& v) { seen.push_back(v); });
  n.Close();
  n.Notify(5);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Notifier, StuckSubscriberBlocksLaterRequests) {
  Notifier<int> n;
  Chan<int> reader, stuck;
  n.Subscribe(reader);
  n.Subscribe(stuck);
  std::atomic<int> returned{0};
  std::thread first([&] {
    n.Notify(1);
    ++returned;
  });
  // The reader gets the value now or after the stuck one (the order is not fixed), but the
  // Notify must hang on the stuck subscriber, and so must the next request.
  RecvCase<int> early(reader);
  const bool reader_first = SelectUntil(Clock::now() + 50ms, early) == 0;
  if (reader_first) {
    EXPECT_EQ(early.value, 1);
  }
  std::thread second([&] {
    n.Subscribe(Chan<int>());
    ++returned;
  });
  // The Notify waits for the stuck subscriber, the next request for it.
  EXPECT_TRUE(test::Consistently([&] { return returned == 0; }, 50ms));
  EXPECT_EQ(stuck.recv(), 1);     // unblocks everything
  if (!reader_first) {
    EXPECT_EQ(reader.recv(), 1);
  }
  second.join();
  first.join();
  EXPECT_EQ(returned.load(), 2);
}

TEST(Notifier, CloseReleasesABlockedNotifyAndLaterCalls) {
  Notifier<int> n;
  Chan<int> stuck;
  n.Subscribe(stuck);
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    n.Notify(1);
    returned = true;
  });
  EXPECT_TRUE(test::Consistently([&] { return !returned; }, 20ms));
  n.Close();
  blocked.join();
  n.Notify(2);  // returns at once
  n.Subscribe(Chan<int>());
  EXPECT_EQ(stuck.try_recv(), std::nullopt);
}

// The timers run on a started loop of their own.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start()); }
  void TearDown() override { loop_.Stop(); }
  platform::IoLoop loop_;
};

using TickerTest = LoopTest;
using RetickerTest = LoopTest;

TEST_F(TickerTest, DropsTicksNobodyTakes) {
  Ticker t(loop_, 5ms);
  EXPECT_TRUE(test::Eventually([&] { return t.C().size() == 1; }));
  EXPECT_TRUE(test::Consistently([&] { return t.C().size() == 1; }, 50ms));
  t.Stop();
}

TEST_F(TickerTest, FirstTickOnePeriodAfterStartAndNoneAfterStop) {
  const auto t0 = Clock::now();
  auto t = std::make_unique<Ticker>(loop_, 30ms);
  auto tick = t->C().recv();
  ASSERT_TRUE(tick);
  EXPECT_GE(*tick - t0, 30ms);
  // Stopped and destroyed on the loop itself, from inside another handler.
  loop_.Call([&] { t.reset(); });
}

TEST_F(RetickerTest, RestartUsesTheNewPeriodFromTheRestart) {
  Reticker r(loop_);
  const auto t0 = Clock::now();
  r.Start(300ms);
  EXPECT_TRUE(test::Consistently([&] { return r.C().size() == 0; }, 100ms));
  const auto restart = Clock::now();
  r.Start(600ms);
  auto tick = r.C().recv();
  ASSERT_TRUE(tick);
  // Not 200 ms after the restart (the old period's schedule), but 600 ms.
  EXPECT_GE(*tick - restart, 580ms);
  EXPECT_GE(*tick - t0, 680ms);
  r.Shutdown();
}

TEST_F(RetickerTest, StopStartAndShutdown) {
  Reticker r(loop_);
  r.Stop();  // stopped: nothing happens
  r.Start(10ms);
  ASSERT_TRUE(r.C().recv());
  r.Stop();
  r.Stop();
  // At most the tick that was already being handed over.
  int late = 0;
  EXPECT_TRUE(test::Consistently(
      [&] {
        late += r.C().try_recv().has_value();
        return late <= 1;
      },
      40ms));
  EXPECT_EQ(r.C().try_recv(), std::nullopt);
  r.Start(20ms);
  ASSERT_TRUE(r.C().recv());
  r.Shutdown();
  // Drain a tick that was in hand-over; then C is closed.
  while (r.C().recv()) {
  }
  EXPECT_TRUE(r.C().closed());
  r.Shutdown();  // shut down: nothing happens
  r.Stop();
  r.Start(1ms);  // nor does a start
  EXPECT_TRUE(test::Consistently([&] { return r.C().try_recv() == std::nullopt; }, 20ms));
}

TEST_F(RetickerTest, TicksAsCallsOnTheLoopAndStopsFromItsOwnTick) {
  std::mutex m;
  std::condition_variable ticked;
  int ticks = 0;
  bool on_loop = true;
  std::unique_ptr<Reticker> r;
  r = std::make_unique<Reticker>(loop_, [&](Clock::time_point) {
    std::lock_guard lock(m);
    on_loop = on_loop && loop_.OnLoop();
    if (++ticks == 3) r->Stop();  // the tick's own re-arming is cancelled with it
    ticked.notify_all();
  });
  r->Start(5ms);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(ticked.wait_for(lock, 5s, [&] { return ticks == 3; }));
  }
  // Eight more periods: no tick after the stop.
  EXPECT_TRUE(test::Consistently(
      [&] {
        std::lock_guard lock(m);
        return ticks == 3;
      },
      40ms));
  loop_.Call([&] { r.reset(); });
  std::lock_guard lock(m);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(r, nullptr);
}

TEST_F(RetickerTest, DestroyedWhileTicksAreDue) {
  // Every reticker is destroyed with its timer due or its handler queued behind a busy loop; the
  // handler must not touch the object afterwards (ASan would tell).
  for (int i = 0; i < 200; ++i) {
    auto r = std::make_unique<Reticker>(loop_);
    Chan<Clock::time_point> c = r->C();
    r->Start(std::chrono::microseconds(i % 50));
    if (i % 2) loop_.Post([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    r.reset();
    while (c.recv()) {
    }
    EXPECT_TRUE(c.closed());
  }
}

}  // namespace
}  // namespace agent::util
