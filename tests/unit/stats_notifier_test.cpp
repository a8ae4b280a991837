// The statistics notifier against the simulated device tree: reports after a connection, the
// period and its re-arming, the activation and link-change triggers, one reporting loop at a
// time, the request answers and the once-per-process fault report.
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "info_support.hpp"
#include "platform/io_loop.hpp"
#include "platform/thread.hpp"
#include "stats/notifier.hpp"
#include "stats_fake_config.hpp"
#include "sys/system.hpp"
#include "test_support.hpp"

namespace agent::stats {
namespace {

using namespace std::chrono_literals;
using msg::MessageType;

// The unit of the period in these tests: "statsfrequency" counts in tenths of a second. Under
// emulation a report, which runs the device's tools, takes a few hundred milliseconds: the unit is
// longer there, so that no period ends while a test still takes the reports before it.
const std::chrono::milliseconds kSecond = 100ms * test::EmulationSlowdown();

// Whether the file is gone within a second (it is removed once its report was taken).
bool GoneSoon(const std::filesystem::path& path) {
  return test::Eventually([&] { return !std::filesystem::exists(path); }, 1s);
}

// The type of a record taken, Unknown when none came.
MessageType TypeOf(const std::optional<msg::Message>& m) { return m ? m->Type : MessageType::Unknown; }

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() {
    std::filesystem::copy(std::filesystem::path(AGENT_SOURCE_DIR) / "sim", root_.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(root_ / "tmp");
    EXPECT_TRUE(loop_.Start().has_value());
    system_ = sys::NewSystem("SN-STATS", "tenant", 1.5, 2.5, 30);
    config_.SetValue("agent", "statsfrequency", "5");
  }
  ~NotifierTest() override {
    if (notifier_) {
      notifier_->Stop();
      task_.Join();
      notifier_.reset();
    }
    system_.reset();
    loop_.Stop();
  }

  void Start(NotifierTiming timing = {.first_report = 200ms, .second = kSecond, .min_frequency = 2}) {
    ConnHooks hooks{send_, [] { return conn::DisconnectReason{"Tue Dec  1 09:22:40 UTC 2020", "EOF"}; }};
    notifier_ = std::make_unique<StatsNotifier>(*system_, hooks, config_, info_, true, links_, loop_, timing);
    // The connection's events reach the notifier as the link follower hands them on.
    after_connect_.Watch([n = notifier_.get()](const conn::LinkEvent& link) { n->LinkStarted(link); });
    after_disconnect_.Watch([n = notifier_.get()](const conn::LinkEvent&) { n->LinkEnded(); });
    auto task = platform::Thread::Start("stats", [this] { notifier_->StartNotifications(); });
    ASSERT_TRUE(task.has_value());
    task_ = std::move(*task);
  }

  conn::LinkEvent Connect() {
    conn::LinkEvent link{++generation_, util::Chan<util::Empty>{0}};
    after_connect_.Notify(link);
    connected_at_ = util::Clock::now();
    return link;
  }

  // The next record the notifier sends, taken within the timeout.
  std::optional<msg::Message> Next(std::chrono::milliseconds timeout = 30 * kSecond) {
    util::RecvCase<msg::Record> got(send_);
    if (util::SelectUntil(util::Clock::now() + timeout, got) != 0 || !got.value) return std::nullopt;
    return std::get<msg::Message>(*got.value);
  }

  test::SimRoot root_{"statsn"};
  test::LogCapture log_;
  platform::IoLoop loop_;
  std::unique_ptr<sys::System> system_;
  test::FakeConfig config_;
  test::MemoryInfo info_{{.RemoteCommands = info::InfoMap{{"roCommandsEnabled", "true"}, {"rwCommandsEnabled", "false"}}}};
  util::Notifier<conn::LinkEvent> after_connect_, after_disconnect_;
  const util::Chan<msg::Record> send_{0};
  const util::Chan<bool> links_{0};
  std::unique_ptr<StatsNotifier> notifier_;
  platform::Thread task_;
  uint64_t generation_ = 0;
  util::Clock::time_point connected_at_;
};

TEST(StatsFrequencyTest, Cases) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"10", 30, "Use min stats frequency = 30"},
      {"600", 600, "Found statsfrequency = 600"},
      {"30", 30, "Found statsfrequency = 30"},
      {"0", 30, "Use min stats frequency = 30"},
      {"-5", 30, "Use min stats frequency = 30"},
      {"abc", 300, "Could not parse statsfrequency [abc]: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", 300, "Could not parse statsfrequency []"},
      {std::nullopt, 300, "Could not get stats frequency value (use default value): not found"},
      {"99999999999999999999", 300, "value out of range"},
      {"9223372036854775807", 2147483647, "Found statsfrequency = 9223372036854775807"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    test::FakeConfig config;
    if (c.value) config.SetValue("agent", "statsfrequency", *c.value);
    EXPECT_EQ(GetStatsFrequency(config), c.want) << c.value.value_or("(missing)");
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
  }
}

TEST_F(NotifierTest, ReportsAfterAConnectionWithEveryKeyFilled) {
  Start();
  Connect();
  auto init = Next();
  ASSERT_TRUE(init.has_value());
  EXPECT_GE(util::Clock::now() - connected_at_, 200ms);
  EXPECT_EQ(init->Type, MessageType::InitStatsNotify);
  EXPECT_EQ(init->RequestId, "");
  EXPECT_EQ(init->DeviceId, "SN-STATS");
  const auto& idata = *init->Data;
  for (const char* key : {"imei", "phone", "radio", "firmwareCarrier", "sn", "radioCardModel"}) {
    ASSERT_TRUE(idata.contains(key)) << key;
    EXPECT_TRUE(idata[key].is_string()) << key;
    EXPECT_NE(idata[key], "") << key;  // the simulated device fills every one
  }
  EXPECT_EQ(idata.size(), 6u);

  auto stats = Next();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Type, MessageType::StatsNotify);
  EXPECT_EQ(stats->RequestId, "");
  const auto& d = *stats->Data;
  EXPECT_EQ(d.size(), 10u) << d.dump();
  EXPECT_EQ(d["system"]["serialNumber"], "SN-STATS");
  EXPECT_EQ(d["system"]["latitude"], 1.5);
  EXPECT_EQ(d["lan"]["name"], "eth0");
  EXPECT_EQ(d["lan"]["ipAddress"], "192.168.1.1");
  EXPECT_EQ(d["wan"]["name"], "wwan0");
  EXPECT_EQ(d["gateway"], "10.170.23.93");
  EXPECT_EQ(d["cell"]["networkType"], "LTE");
  EXPECT_NE(d["cell"]["networkName"], "");
  EXPECT_NE(d["cell"]["signalLevel"], 0);
  EXPECT_GE(d["cell"]["linkTime"].get<int64_t>(), 3600);
  EXPECT_EQ(d["cell"]["currentUsage"], 734003);
  EXPECT_EQ(d["allowTunnel"], true);
  EXPECT_EQ(d["deviceStates"], (nlohmann::json{{"roCommandsEnabled", "true"}, {"rwCommandsEnabled", "false"}}));
  EXPECT_GT(d["debugInfo"]["radioCrashCount"].get<int64_t>(), 0);
  EXPECT_EQ(d["lastDisConnectTime"], "Tue Dec  1 09:22:40 UTC 2020");
  EXPECT_EQ(d["lastDisConnectReason"], "EOF");

  // The fault left by the watchdog comes once, and the file is removed.
  auto fault = Next();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->Type, MessageType::FaultNotify);
  EXPECT_TRUE((*fault->Data)["timestamp"].is_number_integer());
  EXPECT_NE((*fault->Data)["reason"], "");
  EXPECT_TRUE(GoneSoon(root_ / "vtrl/etc/watchdog_fault"));
}

TEST_F(NotifierTest, PeriodIsReArmedOnEveryConfigurationChange) {
  std::filesystem::remove(root_ / "vtrl/etc/watchdog_fault");
  Start();
  Connect();
  ASSERT_EQ(TypeOf(Next()), MessageType::InitStatsNotify);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  // Period 5 units: ticks come about 500 ms after the connection (armed then), then every 500 ms.
  auto tick = Next();
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(tick->Type, MessageType::StatsNotify);
  const auto first_tick = util::Clock::now();
  EXPECT_GE(first_tick - connected_at_, 5 * kSecond - 20ms);

  // A change to 10 units: the next report comes one full new period after the change.
  config_.SetValue("agent", "statsfrequency", "10");
  const auto changed = util::Clock::now();
  config_.Changed();
  auto next = Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_GE(util::Clock::now() - changed, 10 * kSecond - 20ms);
  EXPECT_NE(log_.Text().find("Resetting timer, frequency = 10 seconds"), std::string::npos);

  // Below the minimum: the minimum.
  config_.SetValue("agent", "statsfrequency", "1");
  config_.Changed();
  EXPECT_NE(log_.Text().find("Use min stats frequency = 2"), std::string::npos);
  const auto before = util::Clock::now();
  ASSERT_TRUE(Next().has_value());
  EXPECT_GE(util::Clock::now() - before, 2 * kSecond - 20ms);
}

TEST_F(NotifierTest, LinkChangeAndActivationReportAtOnceWithoutReArming) {
  std::filesystem::remove(root_ / "vtrl/etc/watchdog_fault");
  config_.SetValue("agent", "statsfrequency", "100");  // no tick during the test
  Start();
  // Before any connection a link change is taken and dropped: nothing is sent.
  ASSERT_TRUE(links_.send_until(true, util::Clock::now() + 2s));
  EXPECT_FALSE(Next(300ms).has_value());

  Connect();
  ASSERT_EQ(TypeOf(Next()), MessageType::InitStatsNotify);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  ASSERT_TRUE(links_.send_until(true, util::Clock::now() + 2s));
  auto changed = Next(1000ms);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->Type, MessageType::StatsNotify);
  EXPECT_NE(log_.Text().find("Interface change detected, sending periodic stats"), std::string::npos);

  ASSERT_TRUE(config_.activation_.send(true));
  auto activated = Next(1000ms);
  ASSERT_TRUE(activated.has_value());
  EXPECT_EQ(activated->Type, MessageType::StatsNotify);
  EXPECT_NE(log_.Text().find("Agent activated, sending periodic stats"), std::string::npos);
  EXPECT_EQ(log_.Text().find("Resetting timer", log_.Text().find("Agent activated")), std::string::npos);
}

TEST_F(NotifierTest, OneReportingLoopAtATime) {
  std::filesystem::remove(root_ / "vtrl/etc/watchdog_fault");
  Start();
  // Connections without a disconnection between them (a switch-off and on): each replaces the
  // loop before, so one handler and one stream of reports remain.
  Connect();
  Connect();
  Connect();
  ASSERT_EQ(TypeOf(Next()), MessageType::InitStatsNotify);
  EXPECT_EQ(config_.HandlerCount(), 1u);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  // Then only the period's ticks: two in about 1000 ms, not six.
  int reports = 0;
  const auto until = util::Clock::now() + 10 * kSecond + 200ms;
  while (Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - util::Clock::now())).has_value()) ++reports;
  EXPECT_GE(reports, 1);
  EXPECT_LE(reports, 3);

  // An after-disconnect ends the loop: no handler, nothing more.
  after_disconnect_.Notify(conn::LinkEvent{generation_, util::Chan<util::Empty>(0)});
  EXPECT_FALSE(Next(6 * kSecond).has_value());
  EXPECT_EQ(config_.HandlerCount(), 0u);
  EXPECT_NE(log_.Text().find("Stopping stats notifier"), std::string::npos);
}

// The tools of a report may take long (up to a minute each on a device): meanwhile the
// connection's events are taken at once, and the late data of a link that is gone is not sent.
TEST_F(NotifierTest, ASlowCollectionDoesNotHoldUpTheConnectionsEvents) {
  std::filesystem::remove(root_ / "vtrl/etc/watchdog_fault");
  const auto delay = root_ / "vtrl/bin/usageModify.delay";
  test::WriteText(delay, "2\n");
  Start();
  auto first = Connect();
  ASSERT_TRUE(test::Eventually([&] { return log_.Text().find("Sending init stats") != std::string::npos; }));
  // The usage tool takes its delay and sleeps: it has not answered meanwhile.
  const auto calls = root_ / "vtrl/bin/usageModify.calls";
  const std::string answered = test::ReadText(calls);
  EXPECT_TRUE(test::Consistently([&] { return test::ReadText(calls) == answered; }, 100ms));
  std::filesystem::remove(delay);

  const auto start = util::Clock::now();
  first.gone.close();
  after_disconnect_.Notify(first);
  Connect();
  EXPECT_LT(util::Clock::now() - start, 1s) << "the connection waited for the statistics";

  ASSERT_EQ(TypeOf(Next(10s)), MessageType::InitStatsNotify);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  EXPECT_NE(log_.Text().find("Statistics collected for a link that is gone: not sent"), std::string::npos);
}

TEST_F(NotifierTest, LoopEndsWithItsLinkAndAStopBeforeAnyLoopDoesNotEndTheNext) {
  std::filesystem::remove(root_ / "vtrl/etc/watchdog_fault");
  Start();
  notifier_->StopNotifications();  // nothing runs: dropped
  auto link = Connect();
  ASSERT_EQ(TypeOf(Next()), MessageType::InitStatsNotify);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  // A stop ends the loop running when it was asked for.
  notifier_->StopNotifications();
  EXPECT_FALSE(Next(7 * kSecond).has_value());
  EXPECT_EQ(config_.HandlerCount(), 0u);

  link = Connect();
  ASSERT_EQ(TypeOf(Next()), MessageType::InitStatsNotify);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  link.gone.close();  // switched off without an after-disconnect
  EXPECT_FALSE(Next(7 * kSecond).has_value());
  EXPECT_EQ(config_.HandlerCount(), 0u);

  // A connection that goes away before its first report: the report is not sent anywhere.
  auto short_lived = Connect();
  short_lived.gone.close();
  EXPECT_FALSE(Next(500ms).has_value());
}

TEST_F(NotifierTest, FaultIsReportedOncePerProcessAndKeptWhileTheLinkIsGone) {
  const auto fault = root_ / "vtrl/etc/watchdog_fault";
  test::WriteText(fault, "oom kill");  // no newline
  const timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimes(fault.c_str(), times), 0);
  config_.SetValue("agent", "statsfrequency", "100");
  Start();

  // The first link is gone before its reports: the fault waits for the next connection.
  auto first = Connect();
  first.gone.close();
  EXPECT_FALSE(Next(400ms).has_value());
  EXPECT_TRUE(std::filesystem::exists(fault));

  Connect();
  ASSERT_EQ(TypeOf(Next()), MessageType::InitStatsNotify);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  auto report = Next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Type, MessageType::FaultNotify);
  EXPECT_EQ(report->RequestId, "");
  EXPECT_EQ((*report->Data)["reason"], "oom kill");
  EXPECT_EQ((*report->Data)["timestamp"], 1600000000);
  EXPECT_NE(log_.Text().find("cannot read fault reason: EOF"), std::string::npos);
  EXPECT_TRUE(GoneSoon(fault));

  // A new fault after a later connection waits for the next run of the agent.
  test::WriteText(fault, "watchdog\n");
  after_disconnect_.Notify(conn::LinkEvent{generation_, util::Chan<util::Empty>(0)});
  Connect();
  ASSERT_EQ(TypeOf(Next()), MessageType::InitStatsNotify);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  EXPECT_FALSE(Next(500ms).has_value());
  EXPECT_TRUE(std::filesystem::exists(fault));
}

TEST_F(NotifierTest, FaultReasonIsTheTrimmedFirstLine) {
  const auto fault = root_ / "vtrl/etc/watchdog_fault";
  test::WriteText(fault, "  oom kill \nsecond line\n");
  Start();
  Connect();
  ASSERT_EQ(TypeOf(Next()), MessageType::InitStatsNotify);
  ASSERT_EQ(TypeOf(Next()), MessageType::StatsNotify);
  auto report = Next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report->Data)["reason"], "oom kill");
  EXPECT_EQ(log_.Text().find("cannot read fault reason"), std::string::npos);
}

TEST_F(NotifierTest, RequestsAreAnsweredWithTheirId) {
  Start();
  msg::Message request;
  request.RequestId = "req-42";
  request.DeviceId = "SN-STATS";
  for (auto [answer, type] : {std::pair{&StatsNotifier::Send, MessageType::StatsNotify},
                              std::pair{&StatsNotifier::SendInit, MessageType::InitStatsNotify}}) {
    auto worker = platform::Thread::Start("worker", [&, answer = answer] { (notifier_.get()->*answer)(request); });
    ASSERT_TRUE(worker.has_value());
    auto reply = Next();
    worker->Join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Type, type);
    EXPECT_EQ(reply->RequestId, "req-42");
    EXPECT_EQ(reply->State, msg::MessageState::Completed);
    EXPECT_TRUE(reply->Data->is_object());
  }
}

TEST_F(NotifierTest, MissingSourcesGiveEmptyValues) {
  std::filesystem::remove(root_ / "sbin/ifconfig");
  std::filesystem::remove(root_ / "sbin/route");
  std::filesystem::remove(root_ / "sys/bus/usb/devices/1-2/product");
  std::filesystem::remove(root_ / "vtrl/etc/RadioCrashCnt");
  std::filesystem::remove(root_ / "tmp/SerEncapStat");
  Start();
  // ifconfig and route now come from PATH: only the shape is checked for them.
  auto data = notifier_->getStatsData();
  EXPECT_EQ(data["debugInfo"]["radioCrashCount"], 0);
  EXPECT_EQ(data["cell"]["networkType"], "");
  auto init = notifier_->getInitStatsData();
  EXPECT_EQ(init["radioCardModel"], "");
  EXPECT_EQ(init["imei"], "");
  EXPECT_NE(log_.Text().find("Failed to read /sys/bus/usb/devices/1-2/product"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root_ / "tmp/SerEncapStat"));
}

}  // namespace
}  // namespace agent::stats
