#include <gtest/gtest.h>

#include <thread>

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
  EXPECT_EQ(a.recv(), 7);
  EXPECT_EQ(b.recv(), 7);
  t.join();
  n.Unsubscribe(b);
  std::thread t2([&] { n.Notify(8); });
  EXPECT_EQ(a.recv(), 8);
  t2.join();
  EXPECT_EQ(b.try_recv(), std::nullopt);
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
  // The reader may or may not get the value (order is not fixed), but the notifier must hang on
  // the stuck subscriber, and so must the next request.
  auto got = reader.recv();
  EXPECT_EQ(got, 1);
  std::thread second([&] {
    n.Subscribe(Chan<int>());
    ++returned;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 1);  // the first Notify was taken by the task, the second request waits
  EXPECT_EQ(stuck.recv(), 1);     // unblocks everything
  second.join();
  first.join();
  EXPECT_EQ(returned.load(), 2);
}

TEST(Ticker, DropsTicksNobodyTakes) {
  Ticker t(5ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(t.C().size(), 1u);
  t.Stop();
}

TEST(Reticker, RestartUsesTheNewPeriodFromTheRestart) {
  Reticker r;
  const auto t0 = Clock::now();
  r.Start(300ms);
  std::this_thread::sleep_for(100ms);
  const auto restart = Clock::now();
  r.Start(600ms);
  auto tick = r.C().recv();
  ASSERT_TRUE(tick);
  // Not 200 ms after the restart (the old period's schedule), but 600 ms.
  EXPECT_GE(*tick - restart, 580ms);
  EXPECT_GE(*tick - t0, 680ms);
  r.Shutdown();
}

TEST(Reticker, StopStartAndShutdown) {
  Reticker r;
  r.Stop();  // stopped: nothing happens
  r.Start(10ms);
  ASSERT_TRUE(r.C().recv());
  r.Stop();
  r.Stop();
  std::this_thread::sleep_for(40ms);
  // At most the tick that was already being handed over.
  r.C().try_recv();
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
}

}  // namespace
}  // namespace agent::util
