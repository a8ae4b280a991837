// In-process costs of the channel and select that every task of the agent talks through, each
// against a baseline measured in the same run: a hand-written mutex and condition-variable
// handoff of one value between two threads.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "util/chan.hpp"

namespace {

using agent::util::Chan;

// Baseline: one slot guarded by a mutex, the producer waits until the consumer took the value.
class Handoff {
 public:
  void Put(int v) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !slot_; });
    slot_ = v;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_; });
  }
  int Take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return slot_.has_value(); });
    int v = *slot_;
    slot_.reset();
    cv_.notify_all();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<int> slot_;
};

void BM_BaselineHandoff(benchmark::State& state) {
  Handoff h;
  std::thread consumer([&] {
    while (h.Take() >= 0) {
    }
  });
  int i = 0;
  for (auto _ : state) h.Put(i++);
  h.Put(-1);
  consumer.join();
}
BENCHMARK(BM_BaselineHandoff)->UseRealTime();

// Capacity 0 is the agent's rendezvous (the send channel); 256 the receive channel's buffer.
void BM_Chan(benchmark::State& state) {
  Chan<int> ch(static_cast<size_t>(state.range(0)));
  std::thread consumer([&] {
    while (ch.recv()) {
    }
  });
  int i = 0;
  for (auto _ : state) ch.send(i++);
  ch.close();
  consumer.join();
}
BENCHMARK(BM_Chan)->Arg(0)->Arg(256)->UseRealTime();

// The shape of the write pump: a select over the send channel and a disconnect signal.
void BM_SelectTwoChannels(benchmark::State& state) {
  Chan<int> data;
  Chan<agent::util::Empty> stop;
  std::thread consumer([&] {
    for (;;) {
      auto d = agent::util::Recv(data);
      auto s = agent::util::Recv(stop);
      if (agent::util::Select(d, s) != 0) return;
    }
  });
  int i = 0;
  for (auto _ : state) data.send(i++);
  stop.close();
  consumer.join();
}
BENCHMARK(BM_SelectTwoChannels)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
