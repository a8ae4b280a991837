#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "conn/conn.hpp"
#include "conn/ws_link.hpp"
#include "test_support.hpp"

namespace agent::conn {
namespace {

using namespace std::chrono_literals;

TEST(ParseUrl, Cases) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"wss://gw.example.com/manager", true, "gw.example.com", "443", "/manager"},
      {"wss://127.0.0.1:8443/manager?x=1", true, "127.0.0.1", "8443", "/manager?x=1"},
      {"wss://[::1]:9000/manager", true, "::1", "9000", "/manager"},
      {"wss://host", true, "host", "443", "/"},
      {"ws://host/manager", true, "host", "80", "/manager"},
      {"host/manager", false, "", "", ""},
      {"wss://host:port/manager", false, "", "", ""},
      {"https://host/manager", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(LogLimit, OncePerHourPerText) {
  ResetLogLimitForTesting();
  EXPECT_TRUE(timeToLog("FAILED to connect to server: %v", 1000));
  EXPECT_FALSE(timeToLog("FAILED to connect to server: %v", 1010));
  EXPECT_TRUE(timeToLog("Intiating connection to %s", 1010));
  EXPECT_FALSE(timeToLog("FAILED to connect to server: %v", 1000 + 3599));
  EXPECT_TRUE(timeToLog("FAILED to connect to server: %v", 1000 + 3600));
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

class ConnFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "vtrl/bin");
    std::filesystem::create_directories(root_ / "tmp");
    ResetLogLimitForTesting();
  }
  std::string InfoFile() { return test::ReadText(root_ / "vtrl/bin/agentInfo.json"); }
  test::SimRoot root_{"conn_test"};
};

TEST_F(ConnFailure, RetriesRecordsTheReasonAndObeysASwitchOff) {
  Timing timing;
  timing.retry = 50ms;
  timing.year = [] { return Result<int>(2026); };
  Conn c(fmt::format("wss://127.0.0.1:{}/manager", ClosedPort()), platform::MakeTlsConfig("", false), 10s, timing);
  std::thread loop([&] { c.Start(); });
  c.CloudConnect.send("connect");
  std::this_thread::sleep_for(300ms);  // several attempts
  auto reason = c.DcReason();
  EXPECT_NE(reason.ReasonForDisconnect.find("onnection refused"), std::string::npos) << reason.ReasonForDisconnect;
  EXPECT_FALSE(reason.TimestampDisconnect.empty());
  EXPECT_NE(InfoFile().find("\"state\": \"failed\""), std::string::npos) << InfoFile();
  // The retry wait obeys a switch-off at once, and the loop takes commands again.
  c.CloudConnect.send("disconnect");
  c.CloudConnect.send("disconnect");
  c.Shutdown();
  loop.join();
}

}  // namespace
}  // namespace agent::conn
