// The link follower between the connection's notifiers, the real request dispatcher (which
// registers against the simulated device) and a recording reporter: events in order, the duties
// done on the follower's own task, the reporter told at once, and a stop that ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/dispatcher.hpp"
#include "agent/follower.hpp"
#include "conn_fakes.hpp"
#include "test_support.hpp"

namespace agent::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes down what it is told, in order.
class RecordingReporter final : public conn::LinkReporter {
 public:
  void LinkStarted(const conn::LinkEvent& link) override { add("started " + std::to_string(link.generation)); }
  void LinkEnded() override { add("ended"); }
  std::vector<std::string> Told() {
    std::lock_guard lock(m_);
    return told_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(m_);
    told_.push_back(std::move(event));
  }
  std::mutex m_;
  std::vector<std::string> told_;
};

class FollowerTest : public ::testing::Test {
 protected:
  FollowerTest() {
    fs::copy(fs::path(AGENT_SOURCE_DIR) / "sim", root_.path(), fs::copy_options::recursive);
    fs::create_directories(root_ / "tmp");
    system_ = sys::NewSystem("SN-1", "tenant", 1.5, 2.5, 30);
    handler_.emplace(*system_, send_, receive_);
  }

  conn::LinkEvent Link(uint64_t generation) { return conn::LinkEvent{generation, util::Chan<util::Empty>{0}}; }
  void Connect(const conn::LinkEvent& link) { after_connect_.Notify(link); }
  void Disconnect(const conn::LinkEvent& link) { after_disconnect_.Notify(link); }
  bool Logged(const std::string& text) const { return log_.Text().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const {
    const std::string all = log_.Text();
    size_t n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }
  static bool WaitFor(const std::function<bool()>& condition) {
    return test::Eventually(condition, 10s * test::EmulationSlowdown());
  }

  test::SimRoot root_{"follower_test"};
  test::LogCapture log_;
  std::unique_ptr<sys::System> system_;
  const util::Chan<msg::Record> send_{0};  // taken by the test, standing in for a live write pump
  const util::Chan<msg::Message> receive_{1};
  util::Notifier<conn::LinkEvent> after_connect_, after_disconnect_;
  RecordingReporter reporter_;
  std::optional<MessageDispatcher> handler_;
};

TEST_F(FollowerTest, RegistersAfterConnectAndRunsDisconnectActionsInOrder) {
  LinkFollower follower(*handler_, reporter_);
  std::mutex m;
  std::vector<int> order;
  follower.OnDisconnect([&] {
    std::lock_guard lock(m);
    order.push_back(1);
  });
  follower.OnDisconnect([&] {
    std::lock_guard lock(m);
    order.push_back(2);
  });
  follower.Follow(after_connect_, after_disconnect_);

  auto link = Link(1);
  Connect(link);  // returns at once: nobody has taken the registration yet
  EXPECT_EQ(reporter_.Told(), (std::vector<std::string>{"started 1"}));
  auto record = conn::RecvWithin(send_, 10s);
  ASSERT_TRUE(record);
  const auto* reg = std::get_if<msg::ClientConnect>(&*record);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->ClientId, "SN-1");
  EXPECT_EQ(reg->ClientAttributes["serialNumber"], "SN-1");
  EXPECT_EQ(reg->ClientAttributes["latitude"], 1.5);
  EXPECT_TRUE(Logged("Registering device SN-1"));

  link.gone.close();
  Disconnect(link);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(m);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(reporter_.Told(), (std::vector<std::string>{"started 1", "ended"}));

  // The registration of a link that is gone is dropped, never sent on a later link.
  auto gone = Link(2);
  gone.gone.close();
  Connect(gone);
  EXPECT_TRUE(WaitFor([&] { return Count("Registration of device SN-1 dropped: the link is gone") == 1; }));
  EXPECT_EQ(send_.try_recv(), std::nullopt);
  EXPECT_EQ(reporter_.Told(), (std::vector<std::string>{"started 1", "ended", "started 2"}));
  // The follower's task exists only while it has duties.
  EXPECT_TRUE(WaitFor([] { return test::Threads("follower") == 0; }));
}

// A close-all that waits (behind a tunnel operation) holds up neither the connection nor the
// reporter; what the waiting makes pointless is dropped.
TEST_F(FollowerTest, DutiesDoNotHoldUpTheEvents) {
  LinkFollower follower(*handler_, reporter_);
  const util::Chan<util::Empty> gate;
  std::atomic<int> closed_all{0};
  follower.OnDisconnect([&] {
    if (++closed_all == 1) gate.recv();
  });
  follower.Follow(after_connect_, after_disconnect_);

  const auto start = std::chrono::steady_clock::now();
  Disconnect(Link(0));  // the first close-all waits for the gate
  EXPECT_TRUE(WaitFor([&] { return closed_all == 1; }));
  std::vector<conn::LinkEvent> links;
  for (uint64_t g = 1; g <= 3; ++g) {
    links.push_back(Link(g));
    Connect(links.back());
    if (g < 3) {
      links.back().gone.close();  // that link breaks
      Disconnect(links.back());
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The reporter heard of every event at once, in order.
  EXPECT_EQ(reporter_.Told(),
            (std::vector<std::string>{"ended", "started 1", "ended", "started 2", "ended", "started 3"}));
  gate.close();
  // One more close-all, then the registration of the link that is up; none for the others.
  auto record = conn::RecvWithin(send_, 10s);
  ASSERT_TRUE(record);
  EXPECT_NE(std::get_if<msg::ClientConnect>(&*record), nullptr);
  EXPECT_EQ(closed_all, 2);
  EXPECT_EQ(Count("Registering device SN-1"), 1u);
  EXPECT_FALSE(Logged("dropped"));
}

// A stop waits for the duty in progress, drops the ones not begun and follows no later event.
TEST_F(FollowerTest, StopEndsTheDutiesAndTheFollowing) {
  LinkFollower follower(*handler_, reporter_);
  const util::Chan<util::Empty> gate;
  std::atomic<bool> closing{false}, closed{false};
  follower.OnDisconnect([&] {
    closing = true;
    gate.recv();
    closed = true;
  });
  follower.Follow(after_connect_, after_disconnect_);
  Disconnect(Link(0));
  ASSERT_TRUE(WaitFor([&] { return closing.load(); }));
  Connect(Link(1));  // its registration waits behind the close-all

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    follower.Stop();
    stopped = true;
  });
  EXPECT_TRUE(test::Consistently([&] { return !stopped; }, 100ms)) << "the stop did not wait for the duty";
  gate.close();
  stopper.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WaitFor([] { return test::Threads("follower") == 0; }));

  Connect(Link(2));
  Disconnect(Link(2));
  EXPECT_EQ(send_.try_recv(), std::nullopt);
  EXPECT_FALSE(Logged("Registering device"));
  EXPECT_EQ(reporter_.Told(), (std::vector<std::string>{"ended", "started 1"}));
}

}  // namespace
}  // namespace agent::core
