/*
 * Checks channel behaviour from single handoffs up to loaded selects. The small tests use one or
 * two threads to pin down when a send or receive blocks, what a close releases and which case
 * index a select returns. The stress tests then run many senders and receivers over shared
 * channels and compare atomic counts and sums, so a lost or repeated value shows up as a mismatch
 * once all threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "util/chan.hpp"

namespace agent::util {
namespace {

using namespace std::chrono_literals;

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  EXPECT_TRUE(test::Consistently([&] { return !sent; }, 50ms));
  EXPECT_EQ(ch.recv(), 7);
  t.join();
  // Checked only after the join, because the thread sets the flag after send returns, which may be
  // later than the moment recv gets its value.
  EXPECT_TRUE(sent.load());
}

TEST(Chan, BufferedHoldsCapacityThenBlocks) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Chan, BlockedSenderRefillsBufferInOrder) {
  Chan<int> ch(1);
  ch.send(1);
  std::thread t([&] { ch.send(2); });
  // The size stays 1 because a value held by a waiting sender is not counted as buffered.
  EXPECT_TRUE(test::Consistently([&] { return ch.size() == 1; }, 20ms));  // the sender waits
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  t.join();
}

TEST(Chan, CloseWakesEveryoneAndDrainsBuffer) {
  Chan<int> for_receiver, for_sender;
  std::atomic<int> woken{0};
  std::thread receiver([&] {
    EXPECT_EQ(for_receiver.recv(), std::nullopt);
    ++woken;
  });
  std::thread sender([&] {
    EXPECT_FALSE(for_sender.send(1));
    ++woken;
  });
  EXPECT_TRUE(test::Consistently([&] { return woken == 0; }, 20ms));  // both wait until the close
  for_receiver.close();
  for_sender.close();
  receiver.join();
  sender.join();
  EXPECT_FALSE(for_sender.send(3));
  EXPECT_FALSE(for_sender.try_send(3));

  Chan<int> buffered(2);
  buffered.send(1);
  buffered.close();
  EXPECT_EQ(buffered.recv(), 1);
  // A close does not discard buffered values: the 1 comes out first, and only then does recv
  // report the end.
  EXPECT_EQ(buffered.recv(), std::nullopt);
  buffered.close();  // twice is harmless
}

TEST(Select, FiresTheReadyCase) {
  Chan<int> a, b(1);
  b.send(5);
  auto ra = Recv(a);
  auto rb = Recv(b);
  // The result is the position of the case in the argument list. Nobody sends on a, so only rb, at
  // position 1, can fire.
  EXPECT_EQ(Select(ra, rb), 1);
  EXPECT_EQ(rb.value, 5);
  // The same cases are tried again: the receive above emptied b, so neither is ready.
  EXPECT_EQ(TrySelect(ra, rb), kTimedOut);
}

TEST(Select, DeadlinePassesWithoutValue) {
  Chan<int> a;
  auto ra = Recv(a);
  const auto start = Clock::now();
  EXPECT_EQ(SelectUntil(start + 30ms, ra), kTimedOut);
  EXPECT_GE(Clock::now() - start, 30ms);
  // Nothing stays parked: a later sender must not be taken by the expired select.
  EXPECT_FALSE(a.try_send(1));
}

TEST(Select, SendCaseMeetsParkedReceiver) {
  Chan<std::string> a;
  std::thread t([&] { EXPECT_EQ(a.recv(), "x"); });
  Chan<int> never;
  auto s = Send(a, std::string("x"));
  auto r = Recv(never);
  EXPECT_EQ(Select(r, s), 1);
  EXPECT_TRUE(s.ok());
  t.join();
}

TEST(Select, ClosedChannelFiresReceiveWithNoValue) {
  Chan<Empty> stop;
  Chan<int> data;
  std::atomic<bool> fired{false};
  std::thread t([&] {
    EXPECT_TRUE(test::Consistently([&] { return !fired; }, 20ms));  // the select waits until the close
    stop.close();
  });
  auto d = Recv(data);
  auto s = Recv(stop);
  EXPECT_EQ(Select(d, s), 1);
  // Set only after Select returns, so a select that fired before the close would trip the check in
  // the thread.
  fired = true;
  EXPECT_FALSE(s.value.has_value());
  t.join();
}

// Many producers and consumers, consumers selecting over several channels, with deadlines, and
// the channels closed while loaded: every value sent successfully is received exactly once.
TEST(ChanStress, NoValueLostOrDuplicated) {
  constexpr int kProducers = 6, kPerProducer = 3000, kConsumers = 4;
  std::vector<Chan<int>> chans = {Chan<int>(0), Chan<int>(0), Chan<int>(3)};
  std::atomic<long> sent_sum{0}, recv_sum{0};
  std::atomic<int> sent_count{0}, recv_count{0};
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Gives each value a unique index into seen: producer 2 at step 5 sends 2 * 3000 + 5 =
        // 6005, and the largest is 17999.
        const int v = p * kPerProducer + i;
        bool ok;
        if (i % 3 == 0) {
          // A select over sends to two channels.
          auto s0 = Send(chans[p % 3], v);
          auto s1 = Send(chans[(p + 1) % 3], v);
          const int f = Select(s0, s1);
          ok = f == 0 ? s0.ok() : s1.ok();
        } else {
          ok = chans[(p + i) % 3].send(v);
        }
        // Sends refused after the close are left out of the totals, so these can be compared with
        // what was received.
        if (ok) {
          sent_sum += v;
          ++sent_count;
        }
      }
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto r0 = Recv(chans[0]);
        auto r1 = Recv(chans[1]);
        auto r2 = Recv(chans[2]);
        const int f = SelectUntil(Clock::now() + 5ms, r0, r1, r2);
        auto all_closed = [&] { return chans[0].closed() && chans[1].closed() && chans[2].closed(); };
        if (f == kTimedOut) {
          if (all_closed()) return;
          continue;
        }
        auto& v = f == 0 ? r0.value : f == 1 ? r1.value : r2.value;
        if (!v) {
          // The channels close one after another, so an empty value from one does not mean the
          // others are finished. A consumer may also leave here while chans[2] still holds values,
          // which is why the test drains it after the joins.
          if (all_closed()) return;
          continue;
        }
        EXPECT_EQ(seen[*v].fetch_add(1), 0) << "value " << *v << " received twice";
        recv_sum += *v;
        ++recv_count;
      }
    });
  }
  // Close the channels while producers are still busy.
  EXPECT_TRUE(test::Eventually([&] { return recv_count >= 1000; }));
  for (auto& ch : chans) ch.close();
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  // Drain what a closed buffered channel still holds.
  while (auto v = chans[2].try_recv()) {
    EXPECT_EQ(seen[*v].fetch_add(1), 0);
    recv_sum += *v;
    ++recv_count;
  }
  EXPECT_EQ(sent_count.load(), recv_count.load());
  EXPECT_EQ(sent_sum.load(), recv_sum.load());
}

// Without closing: every value arrives, through selects racing with deadlines.
TEST(ChanStress, SelectsWithDeadlinesDeliverEverything) {
  constexpr int kProducers = 4, kPerProducer = 5000;
  Chan<int> a, b(2);
  std::atomic<long> recv_sum{0};
  std::atomic<int> recv_count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        for (;;) {
          auto sa = Send(a, i);
          auto sb = Send(b, i);
          // A timed-out select must not have delivered either value, since the loop sends i again.
          // The deadlines run from 50 to 200 microseconds across the producers.
          if (SelectUntil(Clock::now() + std::chrono::microseconds(50 * (p + 1)), sa, sb) != kTimedOut) break;
        }
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (recv_count.load() < kProducers * kPerProducer) {
        auto ra = Recv(a);
        auto rb = Recv(b);
        // The deadline also lets a consumer finish: another may take the last value after this one
        // has checked the count, and a wait without limit would then never end.
        const int f = SelectUntil(Clock::now() + std::chrono::microseconds(100), ra, rb);
        if (f == kTimedOut) continue;
        // Dereferenced unchecked because neither channel is closed in this test.
        recv_sum += f == 0 ? *ra.value : *rb.value;
        ++recv_count;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sum of 0 to 4999, which is 12497500 for each producer and 49990000 for all four.
  const long per = static_cast<long>(kPerProducer) * (kPerProducer - 1) / 2;
  EXPECT_EQ(recv_count.load(), kProducers * kPerProducer);
  EXPECT_EQ(recv_sum.load(), per * kProducers);
}

}  // namespace
}  // namespace agent::util
