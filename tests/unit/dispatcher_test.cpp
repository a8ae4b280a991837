#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/dispatcher.hpp"
#include "platform/io_loop.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace agent::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NullPublisher final : public conn::StatePublisher {
 public:
  void UpdateConnectionInfo(const std::map<std::string, std::string>&) override {}
  void UpdateActivationInfo(const std::map<std::string, std::string>&) override {}
};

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
        conn::NewWsDialer(loop_, "wss://127.0.0.1:1/manager", net::MakeTlsConfig("", false)), 10s, publisher_);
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
    for (auto until = std::chrono::steady_clock::now() + 10s * test::EmulationSlowdown();
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      const std::string all = log_.Text();
      n = 0;
      for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
      if (n >= at_least) break;
    }
    return n;
  }

  test::SimRoot root_{"dispatcher_test"};
  test::LogCapture log_;
  platform::IoLoop loop_;
  std::unique_ptr<cfg::ConfigFile> store_;
  std::unique_ptr<sys::System> system_;
  NullPublisher publisher_;
  std::unique_ptr<conn::Conn> conn_;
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

// A flood of requests is served by the fixed pool: all handled, no thread per request.
TEST_F(DeviceTest, AFloodOfRequestsRunsOnTheFixedPool) {
  const size_t before = test::Threads();
  MessageDispatcher handler(*system_, conn_->Send, conn_->Receive, 3);
  ASSERT_TRUE(handler.Start());
  EXPECT_EQ(test::Threads(), before + 3);
  for (int i = 0; i < 150; ++i) conn_->Receive.send(Request(msg::MessageType::ResetCellStats, std::to_string(i)));
  EXPECT_LE(test::Threads(), before + 3);
  EXPECT_EQ(Count("Handling request ResetCellStats", 150), 150u);
  EXPECT_GE(Count("Cell data usage was reset", 300), 300u);  // each is logged at two levels
  handler.Stop();
  // Under qemu-user the host thread of a joined thread leaves /proc/self/task a moment after the
  // join returns.
  for (int i = 0; i < 200 && test::UnderEmulation() && test::Threads() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::Threads(), before);
}

TEST_F(DeviceTest, FollowerRegistersAfterConnectAndRunsDisconnectActionsInOrder) {
  MessageDispatcher handler(*system_, conn_->Send, conn_->Receive);
  Follower follower(handler);
  std::vector<int> order;
  follower.OnDisconnect([&] { order.push_back(1); });
  follower.OnDisconnect([&] { order.push_back(2); });

  conn::LinkEvent link;
  link.generation = 1;
  std::thread writer([&] {  // stands in for a live write pump
    auto record = conn_->Send.recv();
    ASSERT_TRUE(record);
    const auto* reg = std::get_if<msg::ClientConnect>(&*record);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->ClientId, "SN-1");
    EXPECT_EQ(reg->ClientAttributes["serialNumber"], "SN-1");
    EXPECT_EQ(reg->ClientAttributes["latitude"], 1.5);
  });
  follower.Connected(link);
  writer.join();
  EXPECT_TRUE(Logged("Registering device SN-1"));

  follower.Disconnected();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // The registration of a link that is gone is dropped, never sent on a later link.
  conn::LinkEvent gone;
  gone.generation = 2;
  gone.gone.close();
  follower.Connected(gone);
  EXPECT_EQ(conn_->Send.try_recv(), std::nullopt);
  EXPECT_TRUE(Logged("Registration of device SN-1 dropped: the link is gone"));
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
  CloudConnectSwitch sw(*store_, *system_, *conn_, {.deactivate_pause = 1ms, .deactivate_send = 5s});
  SetCloudManaged("false");
  store_->SetCloudConnectStatus(true);
  std::optional<msg::Record> sent;
  std::thread writer([&] { sent = conn_->Send.recv(); });  // stands in for a live write pump
  ASSERT_TRUE(sw.verify());
  writer.join();
  ASSERT_TRUE(sent);
  const auto* note = std::get_if<msg::Message>(&*sent);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->Type, msg::MessageType::DeactivateAgent);
  EXPECT_EQ(note->RequestId, "");
  EXPECT_EQ(note->DeviceId, "SN-1");
  EXPECT_FALSE(note->Data.has_value());
  EXPECT_EQ(conn_->CloudConnect.try_recv(), "disconnect");
  EXPECT_FALSE(store_->IsCloudConnectEnabled());
  EXPECT_EQ(conn_->Send.try_recv(), std::nullopt);

  // Written again without a change: only the "already disabled" lines and the error.
  store_->SetCloudConnectStatus(false);
  EXPECT_FALSE(sw.verify());
  EXPECT_TRUE(Logged("Error: Cloud Connect already disabled"));
  EXPECT_EQ(conn_->CloudConnect.try_recv(), std::nullopt);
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
