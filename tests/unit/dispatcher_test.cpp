#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/dispatcher.hpp"
#include "conn_fakes.hpp"
#include "info_support.hpp"
#include "platform/io_loop.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace agent::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of the simulated device with its real configuration tool, the system service, an
// unconnected management connection and the log captured.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(AGENT_SOURCE_DIR) / "sim", root_.path(), fs::copy_options::recursive);
    fs::create_directories(root_ / "tmp");
    ASSERT_TRUE(loop_.Start());
    auto store = cfg::NewConfigFile((root_ / "vtrl/cfg/agent.cfg").string(), loop_);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    system_ = sys::NewSystem("SN-1", "tenant", 1.5, 2.5, 30);
    conn_ = std::make_unique<conn::Conn>(
        conn::NewWsDialer(loop_, "wss://127.0.0.1:1/manager", net::MakeTlsConfig("", false)), 10s, info_);
  }

  void TearDown() override {
    if (switch_loop_.joinable()) {
      conn_->Shutdown();
      switch_loop_.join();
    }
  }

  // Replaces the connection by one over a fake dialer, its switch loop running.
  void UseFakeDialer() {
    conn::Timing timing;
    timing.retry = 50ms;
    timing.year = [] { return Result<int>(2026); };
    conn_ = std::make_unique<conn::Conn>(std::make_unique<conn::FakeDialer>(dials_), 10s, info_, timing);
    conn_->AfterConnect.Subscribe(connected_);
    switch_loop_ = std::thread([c = conn_.get()] { c->Start(); });
  }
  std::shared_ptr<conn::FakeAttempt> NextDial(std::chrono::milliseconds within = 2s) {
    auto dial = conn::RecvWithin(dials_, within);
    return dial ? *dial : nullptr;
  }

  void SetCloudManaged(const std::string& value) {
    const auto tool = paths::Resolve(paths::kCfgModify);
    ASSERT_TRUE(platform::Run({.argv = {tool, "set", "agent/cloudmanaged", value}}).status);
    ASSERT_TRUE(platform::Run({.argv = {tool, "writetofile"}}).status);
  }
  bool Logged(const std::string& text) const { return log_.Text().find(text) != std::string::npos; }
  // The number of times a text was logged, once it reached `at_least` or after 10 s.
  size_t Count(const std::string& text, size_t at_least) const {
    size_t n = 0;
    test::Eventually(
        [&] {
          const std::string all = log_.Text();
          n = 0;
          for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
          return n >= at_least;
        },
        10s * test::EmulationSlowdown());
    return n;
  }

  test::SimRoot root_{"dispatcher_test"};
  test::LogCapture log_;
  platform::IoLoop loop_;
  std::unique_ptr<cfg::ConfigFile> store_;
  std::unique_ptr<sys::System> system_;
  test::MemoryInfo info_;
  std::unique_ptr<conn::Conn> conn_;
  util::Chan<std::shared_ptr<conn::FakeAttempt>> dials_{16};
  util::Chan<conn::LinkEvent> connected_{8};
  std::thread switch_loop_;
};

msg::Message Request(msg::MessageType type, std::string id = "r-1") {
  msg::Message m;
  m.RequestId = std::move(id);
  m.DeviceId = "SN-1";
  m.Type = type;
  return m;
}

TEST_F(DeviceTest, RequestsWithoutHandlerAreLoggedAndUnanswered) {
  MessageDispatcher handler(*system_, conn_->Send, conn_->Receive);
  ASSERT_TRUE(handler.Start());
  conn_->Receive.send(Request(msg::MessageType::DeactivateAgent, "d-1"));
  conn_->Receive.send(Request(msg::MessageType::Unknown, "u-1"));
  conn_->Receive.send(Request(msg::MessageType::GetConfigurationResponse, "g-1"));
  EXPECT_EQ(Count("Received unknown message type", 3), 3u);
  handler.Stop();
  EXPECT_TRUE(Logged("Starting message handlers..."));
  EXPECT_TRUE(Logged("Handling request DeactivateAgent d-1"));
  EXPECT_TRUE(Logged("Received unknown message type: DeactivateAgent\n"));
  EXPECT_TRUE(Logged("Handling request  u-1"));
  EXPECT_TRUE(Logged("Received unknown message type: \n"));
  EXPECT_TRUE(Logged("Received unknown message type: GetConfigurationResponse\n"));
  EXPECT_EQ(conn_->Send.try_recv(), std::nullopt);
}

TEST_F(DeviceTest, RebootAndUsageResetRunWithoutReply) {
  MessageDispatcher handler(*system_, conn_->Send, conn_->Receive);
  ASSERT_TRUE(handler.Start());
  conn_->Receive.send(Request(msg::MessageType::Reboot));
  conn_->Receive.send(Request(msg::MessageType::ResetCellStats));
  EXPECT_GE(Count("Cell data usage was reset", 1), 1u);
  EXPECT_GE(Count("Rebooting ... ", 1), 1u);
  handler.Stop();
  EXPECT_EQ(conn_->Send.try_recv(), std::nullopt);
}

// Waits up to 10 s (longer under emulation) for a condition.
bool WaitFor(const std::function<bool()>& condition) { return test::Eventually(condition, 10s * test::EmulationSlowdown()); }

// The next value of a channel within 10 s, or none.
template <class T>
std::optional<T> Next(const util::Chan<T>& c) {
  auto value = util::Recv(c);
  if (util::SelectUntil(util::Clock::now() + 10s * test::EmulationSlowdown(), value) != 0) return std::nullopt;
  return std::move(value.value);
}

// Slow requests grow the pool up to its cap and do not hold up a quick one; beyond the cap the
// receive channel holds requests back; spare workers end once idle.
TEST_F(DeviceTest, ThePoolGrowsToItsCapAndShrinksWhenIdle) {
  const size_t before = test::AgentThreads().size();
  const auto started = [&] { return test::AgentThreads().size() - before; };
  MessageDispatcher handler(*system_, conn_->Send, conn_->Receive, {.max_workers = 4, .idle = 50ms});
  const util::Chan<util::Empty> gate;  // closed to let the slow requests finish
  std::atomic<int> running{0}, peak{0}, finished{0};
  handler.Route(msg::MessageType::ExecuteRemoteCommand, [&](msg::Message) {
    const int now = ++running;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    gate.recv();
    --running;
    ++finished;
  });
  const util::Chan<std::string> quick{8};
  handler.Route(msg::MessageType::GetConfiguration, [&](msg::Message m) { quick.send(m.RequestId); });
  ASSERT_TRUE(handler.Start());
  EXPECT_TRUE(WaitFor([&] { return test::Threads("worker0") == 1; }));
  EXPECT_EQ(started(), 1u);

  for (int i = 0; i < 3; ++i) conn_->Receive.send(Request(msg::MessageType::ExecuteRemoteCommand, "slow"));
  EXPECT_TRUE(WaitFor([&] { return running == 3; }));
  conn_->Receive.send(Request(msg::MessageType::GetConfiguration, "quick"));
  EXPECT_EQ(Next(quick), "quick");

  for (int i = 0; i < 3; ++i) conn_->Receive.send(Request(msg::MessageType::ExecuteRemoteCommand, "slow"));
  EXPECT_TRUE(WaitFor([&] { return running == 4; }));
  // Once when the quick request took the fourth worker, once now.
  EXPECT_EQ(Count("All 4 request workers are busy: further requests wait", 2), 2u);
  EXPECT_EQ(started(), 4u);
  EXPECT_EQ(test::Threads("worker3"), 1u);

  gate.close();
  EXPECT_TRUE(WaitFor([&] { return finished == 6; }));
  EXPECT_EQ(peak, 4);
  // The spares end; one worker stays for the next request.
  EXPECT_TRUE(WaitFor([&] { return started() == 1; })) << started();
  conn_->Receive.send(Request(msg::MessageType::GetConfiguration, "later"));
  EXPECT_EQ(Next(quick), "later");

  handler.Stop();
  // Under qemu-user the host thread of a joined thread leaves /proc/self/task a moment after the
  // join returns.
  EXPECT_TRUE(WaitFor([&] { return started() == 0; }));
}

// A flood of quick requests: all handled, on few threads.
TEST_F(DeviceTest, AFloodOfRequestsIsHandledInFull) {
  const size_t before = test::AgentThreads().size();
  MessageDispatcher handler(*system_, conn_->Send, conn_->Receive, {.max_workers = 3});
  ASSERT_TRUE(handler.Start());
  for (int i = 0; i < 150; ++i) conn_->Receive.send(Request(msg::MessageType::ResetCellStats, std::to_string(i)));
  EXPECT_LE(test::AgentThreads().size(), before + 3);
  EXPECT_EQ(Count("Handling request ResetCellStats", 150), 150u);
  EXPECT_GE(Count("Cell data usage was reset", 300), 300u);  // each is logged at two levels
  handler.Stop();
  EXPECT_TRUE(WaitFor([&] { return test::AgentThreads().size() == before; }));
}

// The check over every value of "cloudmanaged" and both states of the store's flag.
TEST_F(DeviceTest, CloudConnectCheck) {
  struct Case {
    const char* value;
    bool flag_before;
    const char* result;  // nullptr: an error
    const char* error;
    bool flag_after;
  } cases[] = {
      {"true", false, "connect", "", true},
      {"true", true, nullptr, "Cloud Connect already enabled", true},
      {"false", false, nullptr, "Cloud Connect already disabled", false},
      {"True", false, "", "", false},
      {"1", true, "", "", true},
      {"", false, "", "", false},
  };
  CloudConnectSwitch sw(*store_, *system_, *conn_, {.deactivate_pause = 1ms, .deactivate_send = 10ms});
  for (const auto& c : cases) {
    SetCloudManaged(c.value);
    store_->SetCloudConnectStatus(c.flag_before);
    auto result = sw.check();
    if (c.result) {
      ASSERT_TRUE(result) << c.value << ": " << result.error().text();
      EXPECT_EQ(*result, c.result) << c.value;
    } else {
      ASSERT_FALSE(result) << c.value;
      EXPECT_EQ(result.error().text(), c.error) << c.value;
    }
    EXPECT_EQ(store_->IsCloudConnectEnabled(), c.flag_after) << c.value;
  }
}

TEST_F(DeviceTest, SwitchOffSendsOneDeactivationAndForwardsDisconnect) {
  UseFakeDialer();
  CloudConnectSwitch sw(*store_, *system_, *conn_, {.deactivate_pause = 1ms, .deactivate_send = 5s});
  conn_->CloudConnect.send("connect");
  auto link = std::make_shared<conn::FakeLink>();
  auto dial = NextDial();
  ASSERT_TRUE(dial);
  dial->Succeed(link);
  ASSERT_TRUE(conn::RecvWithin(connected_, 2s));

  SetCloudManaged("false");
  store_->SetCloudConnectStatus(true);
  ASSERT_TRUE(sw.verify());
  auto written = conn::RecvWithin(link->written, 2s);
  ASSERT_TRUE(written);
  auto note = msg::ParseMessage(*written);
  ASSERT_TRUE(note) << *written;
  EXPECT_EQ(note->Type, msg::MessageType::DeactivateAgent);
  EXPECT_EQ(note->RequestId, "");
  EXPECT_EQ(note->DeviceId, "SN-1");
  EXPECT_TRUE(Logged("Sending info to conn as: disconnect"));
  EXPECT_FALSE(store_->IsCloudConnectEnabled());
  // The switch loop obeys: the link goes, nothing more was written and nothing dials.
  EXPECT_TRUE(test::Eventually([&] { return link->IsClosed(); }, 2s));
  EXPECT_EQ(link->written.try_recv(), std::nullopt);
  EXPECT_FALSE(NextDial(200ms));

  // Written again without a change: only the "already disabled" lines and the error.
  EXPECT_FALSE(sw.verify());
  EXPECT_TRUE(Logged("Error: Cloud Connect already disabled"));
}

// The switch-off while a dial is in flight: it does not wait for a link, and the dial, even if it
// completes meanwhile, makes none.
TEST_F(DeviceTest, SwitchOffWinsOverADialInFlight) {
  UseFakeDialer();
  CloudConnectSwitch sw(*store_, *system_, *conn_, {.deactivate_pause = 1ms, .deactivate_send = 5s});
  conn_->CloudConnect.send("connect");
  auto dial = NextDial();
  ASSERT_TRUE(dial);
  SetCloudManaged("false");
  store_->SetCloudConnectStatus(true);
  auto late = std::make_shared<conn::FakeLink>();
  std::thread completer([&] {  // the dial completes just after the switch-off was decided
    test::Eventually([&] { return Logged("switch-off announced"); }, 1s);
    dial->Succeed(late);
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sw.verify());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  completer.join();
  EXPECT_FALSE(conn::RecvWithin(connected_, 300ms)) << "a link was made after the switch-off";
  EXPECT_FALSE(NextDial(200ms));
  EXPECT_TRUE(Logged("DeactivateAgent notification not sent: the link is down"));
}

TEST_F(DeviceTest, SwitchOffWithTheLinkDownDoesNotWaitForIt) {
  CloudConnectSwitch sw(*store_, *system_, *conn_, {.deactivate_pause = 1ms, .deactivate_send = 20ms});
  SetCloudManaged("false");
  store_->SetCloudConnectStatus(true);
  auto result = sw.check();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "disconnect");
  EXPECT_FALSE(store_->IsCloudConnectEnabled());
}

TEST_F(DeviceTest, InstallRunsTheCheckOnceAndFollowsStoreChanges) {
  SetCloudManaged("true");
  CloudConnectSwitch sw(*store_, *system_, *conn_, {.deactivate_pause = 1ms, .deactivate_send = 20ms});
  sw.Install();
  EXPECT_EQ(conn_->CloudConnect.try_recv(), "connect");
  EXPECT_TRUE(Logged("verifyConnectCondition string is: connect"));
  // The check-and-forward operation is what the deactivation path calls.
  SetCloudManaged("false");
  EXPECT_TRUE(sw.verify());
  EXPECT_EQ(conn_->CloudConnect.try_recv(), "disconnect");
}

}  // namespace
}  // namespace agent::core
