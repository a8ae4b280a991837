#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "conn/conn.hpp"
#include "conn_fakes.hpp"
#include "info_support.hpp"
#include "log/log.hpp"
#include "platform/io_loop.hpp"
#include "test_support.hpp"

namespace agent::conn {
namespace {

using namespace std::chrono_literals;

TEST(LogLimit, OncePerHourPerText) {
  log::ResetLogLimitForTesting();
  EXPECT_TRUE(log::timeToLog("FAILED to connect to server: %v", 1000));
  EXPECT_FALSE(log::timeToLog("FAILED to connect to server: %v", 1010));
  EXPECT_TRUE(log::timeToLog("Intiating connection to %s", 1010));
  EXPECT_FALSE(log::timeToLog("FAILED to connect to server: %v", 1000 + 3599));
  EXPECT_TRUE(log::timeToLog("FAILED to connect to server: %v", 1000 + 3600));
}

TEST(Clock, UpdateOnlyForAnUnsetClock) {
  EXPECT_TRUE(ntpUpdateRequired(1970));
  EXPECT_TRUE(ntpUpdateRequired(2006));
  EXPECT_FALSE(ntpUpdateRequired(2007));
  EXPECT_FALSE(ntpUpdateRequired(2026));
}

TEST(Clock, DateCommandForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(DateCommandTime(1606814560), "Tue Dec  1 09:22:40 UTC 2020");
}

// What the connection published, in order: its states, and "activation <status>".
std::vector<std::string> States(const agent::test::MemoryInfo& info) {
  std::vector<std::string> states;
  for (const auto& update : info.Updates()) {
    states.push_back(update.member == "Activation" ? "activation " + update.info.at("status") : update.info.at("state"));
  }
  return states;
}

// The switch loop over a fake dialer, running on a thread of the test.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "tmp");
    log::ResetLogLimitForTesting();
  }
  void Begin(Clock::duration retry = 50ms) {
    Timing timing;
    timing.retry = retry;
    timing.year = [] { return Result<int>(2026); };
    conn_.emplace(std::make_unique<FakeDialer>(dials_), 10s, info_, timing);
    conn_->AfterConnect.Subscribe(connected_);
    loop_ = std::thread([this] { conn_->Start(); });
  }
  void TearDown() override {
    if (conn_) conn_->Shutdown();
    if (loop_.joinable()) loop_.join();
  }
  std::shared_ptr<FakeAttempt> NextDial(Clock::duration within = 2s) {
    auto a = RecvWithin(dials_, within);
    return a ? *a : nullptr;
  }

  // Completes the next dial with the link and waits until the connection has taken it.
  void Connect(std::shared_ptr<FakeLink> link) {
    auto dial = NextDial();
    ASSERT_TRUE(dial);
    dial->Succeed(std::move(link));
    ASSERT_TRUE(RecvWithin(connected_, 2s));
  }

  test::SimRoot root_{"conn_test"};
  agent::test::MemoryInfo info_;
  util::Chan<LinkEvent> connected_{8};
  util::Chan<std::shared_ptr<FakeAttempt>> dials_{16};
  std::optional<Conn> conn_;
  std::thread loop_;
};

TEST_F(Lifecycle, SwitchOffEndsAHangingDialAndNothingDialsAfterIt) {
  Begin();
  conn_->CloudConnect.send("connect");
  auto first = NextDial();
  ASSERT_TRUE(first);
  conn_->CloudConnect.send("disconnect");
  EXPECT_TRUE(RecvWithin(first->cancelled, 1s).has_value() || first->cancelled.closed());
  conn_->CloudConnect.send("connect");
  auto second = NextDial();
  ASSERT_TRUE(second);
  conn_->CloudConnect.send("disconnect");
  EXPECT_TRUE(RecvWithin(second->cancelled, 1s).has_value() || second->cancelled.closed());
  // No dial after the last switch-off, however long the retry period passes.
  EXPECT_FALSE(NextDial(300ms));
  conn_->Shutdown();
  loop_.join();
  for (const auto& s : States(info_)) EXPECT_NE(s, "connected");
}

TEST_F(Lifecycle, EventsArriveInOrderWithTheirGenerations) {
  Begin();
  util::Chan<LinkEvent> connected, broken;
  conn_->AfterConnect.Subscribe(connected);
  conn_->AfterDisconnect.Subscribe(broken);
  std::vector<std::string> seen;
  std::thread follower([&] {
    for (int i = 0; i < 3; ++i) {
      auto c = util::Recv(connected);
      auto b = util::Recv(broken);
      if (util::Select(c, b) == 0) {
        seen.push_back(fmt::format("connect {}", c.value->generation));
      } else {
        seen.push_back(fmt::format("break {}", b.value->generation));
      }
    }
  });
  conn_->CloudConnect.send("connect");
  auto link1 = std::make_shared<FakeLink>();
  NextDial()->Succeed(link1);
  link1->incoming.send(R"({"type":"Reboot","requestId":"1"})");
  auto request = RecvWithin(conn_->Receive, 2s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->RequestId, "1");
  link1->Close();  // the link breaks
  auto link2 = std::make_shared<FakeLink>();
  auto redial = NextDial();
  ASSERT_TRUE(redial);
  redial->Succeed(link2);
  follower.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "connect 1");
  EXPECT_EQ(seen[1], "break 1");
  EXPECT_EQ(seen[2], "connect 2");
  // Records reach the live link only.
  conn_->Send.send(msg::NewNotify("sn", msg::MessageType::DeactivateAgent, std::nullopt));
  auto written = RecvWithin(link2->written, 2s);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("DeactivateAgent"), std::string::npos);
}

TEST_F(Lifecycle, ALinkThatBreaksAtOnceIsRedialledOnlyAfterTheRetryPeriod) {
  const auto retry = 400ms;
  Begin(retry);
  conn_->CloudConnect.send("connect");
  auto link = std::make_shared<FakeLink>();
  const auto made = Clock::now();
  NextDial()->Succeed(link);
  link->Close();
  auto redial = NextDial();
  ASSERT_TRUE(redial);
  EXPECT_GE(Clock::now() - made, retry - 20ms);
  // A link that lived longer than the period is redialled at once.
  auto lasting = std::make_shared<FakeLink>();
  redial->Succeed(lasting);
  EXPECT_FALSE(NextDial(retry + 50ms));  // nothing dials while it lives
  const auto broke = Clock::now();
  lasting->Close();
  ASSERT_TRUE(NextDial());
  EXPECT_LT(Clock::now() - broke, retry / 2);
}

TEST_F(Lifecycle, SwitchOffWhileConnectedNeitherNotifiesNorRedials) {
  Begin();
  util::Chan<LinkEvent> broken{4};
  conn_->AfterDisconnect.Subscribe(broken);
  conn_->CloudConnect.send("connect");
  auto link = std::make_shared<FakeLink>();
  Connect(link);
  conn_->CloudConnect.send("disconnect");
  EXPECT_FALSE(NextDial(300ms));
  EXPECT_TRUE(link->IsClosed());
  EXPECT_FALSE(broken.try_recv());
  const auto states = States(info_);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "disconnected");
}

// Cloud management switched off while a dial is in flight: the dial's link is closed at once,
// nothing is announced as connected and nothing dials until the switch is on again.
TEST_F(Lifecycle, AnAnnouncedSwitchOffKeepsADialInFlightFromBecomingALink) {
  Begin();
  conn_->CloudConnect.send("connect");
  auto dial = NextDial();
  ASSERT_TRUE(dial);
  EXPECT_FALSE(conn_->AnnounceSwitchOff());  // no link is up to tell the service on
  auto late = std::make_shared<FakeLink>();
  dial->Succeed(late);
  EXPECT_FALSE(RecvWithin(connected_, 300ms));
  EXPECT_TRUE(late->IsClosed());
  EXPECT_FALSE(NextDial(200ms)) << "redialled before the switch-off arrived";
  for (const auto& s : States(info_)) EXPECT_NE(s, "connected");

  conn_->CloudConnect.send("disconnect");
  conn_->CloudConnect.send("connect");
  auto link = std::make_shared<FakeLink>();
  Connect(link);
  EXPECT_TRUE(conn_->AnnounceSwitchOff());  // now a link is up
  conn_->CloudConnect.send("disconnect");
  EXPECT_FALSE(NextDial(200ms));
}

// Every worker busy and the receive queue full: the read pump waits for room without the link's
// read deadline running, and the deadline runs again once there is room.
TEST_F(Lifecycle, AFullReceiveQueueHoldsTheReadDeadline) {
  Begin();
  conn_->CloudConnect.send("connect");
  auto link = std::make_shared<FakeLink>();
  Connect(link);
  const std::string request = R"({"type":"GetStats","requestId":"r"})";
  for (int i = 0; i < 257; ++i) link->incoming.send(request);  // one more than the queue holds
  const auto held = [&] { return link->read_deadline.load() == Clock::time_point::max(); };
  EXPECT_TRUE(test::Eventually(held)) << "the read deadline ran while the queue was full";
  ASSERT_TRUE(conn_->Receive.try_recv());
  EXPECT_TRUE(test::Eventually([&] { return !held(); }));
  EXPECT_LE(link->read_deadline.load(), Clock::now() + 10s);
}

TEST_F(Lifecycle, StopSendsGoingAwayPublishesDisconnectedAndReleasesSenders) {
  Begin();
  conn_->CloudConnect.send("connect");
  auto link = std::make_shared<FakeLink>();
  Connect(link);
  std::atomic<bool> released{false};
  std::thread sender([&] {
    // Blocks until the stop (the write pump may take one record first).
    while (conn_->Send.send(msg::NewNotify("sn", msg::MessageType::DeactivateAgent, std::nullopt))) {
    }
    released = true;
  });
  EXPECT_TRUE(test::Consistently([&] { return !released; }, 50ms));
  conn_->Shutdown();
  loop_.join();
  sender.join();
  EXPECT_EQ(link->close_code.load(), 1001);
  EXPECT_EQ(States(info_).back(), "disconnected");
}

TEST_F(Lifecycle, ALinksFirstFailureStaysItsDisconnectReason) {
  Begin();
  conn_->CloudConnect.send("connect");
  const auto reason = [&] { return conn_->DcReason().ReasonForDisconnect; };
  const auto record = [] { return msg::NewNotify("sn", msg::MessageType::DeactivateAgent, std::nullopt); };

  // The read fails first (a frame that is no JSON) and closes the link while the write pump
  // writes a record; that write then fails too, which does not replace the cause.
  auto first = std::make_shared<FakeLink>();
  Connect(first);
  first->hold_writes = true;
  conn_->Send.send(record());
  ASSERT_TRUE(test::Eventually([&] { return first->write_calls > 0; }));
  first->incoming.send("{");
  auto redial = NextDial();  // both pumps are over
  ASSERT_TRUE(redial);
  EXPECT_NE(reason(), "");
  EXPECT_NE(reason(), "Bad file descriptor");

  // The write fails first: its error stays the reason, not the closed link the read pump then
  // finds.
  auto second = std::make_shared<FakeLink>();
  redial->Succeed(second);
  ASSERT_TRUE(RecvWithin(connected_, 2s));
  second->FailWrites("write: broken pipe");
  conn_->Send.send(record());
  ASSERT_TRUE(test::Eventually([&] { return second->IsClosed(); }));
  EXPECT_TRUE(test::Consistently([&] { return reason() == "write: broken pipe"; }, 100ms)) << reason();
}

// A loopback port that refuses connections.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(Lifecycle, RealDialFailuresAreRetriedWithTheReasonKept) {
  platform::IoLoop loop;
  ASSERT_TRUE(loop.Start());
  Timing timing;
  timing.retry = 50ms;
  timing.year = [] { return Result<int>(2026); };
  Conn c(NewWsDialer(loop, fmt::format("wss://127.0.0.1:{}/manager", ClosedPort()), net::MakeTlsConfig("", false)),
         10s, info_, timing);
  std::thread switch_loop([&] { c.Start(); });
  c.CloudConnect.send("connect");
  const auto refused = [&] { return c.DcReason().ReasonForDisconnect.find("onnection refused") != std::string::npos; };
  EXPECT_TRUE(test::Eventually(refused));
  EXPECT_TRUE(test::Consistently(refused, 250ms));  // through several more attempts
  auto reason = c.DcReason();
  EXPECT_NE(reason.ReasonForDisconnect.find("onnection refused"), std::string::npos) << reason.ReasonForDisconnect;
  EXPECT_FALSE(reason.TimestampDisconnect.empty());
  EXPECT_EQ(States(info_).front(), "failed");
  c.CloudConnect.send("disconnect");
  c.CloudConnect.send("disconnect");
  c.Shutdown();
  switch_loop.join();
}

}  // namespace
}  // namespace agent::conn
