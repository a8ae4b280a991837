// Test timings from the environment: valid values shrink durations, anything else is ignored
// with a warning.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/timings.hpp"
#include "test_support.hpp"

namespace agent::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TestTimings Read(const std::map<std::string, std::string>& env) {
  return ReadTestTimings([&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(TestTimings, ValidValuesShrinkDurations) {
  test::LogCapture log;
  const TestTimings t = Read({{"AGENT_TEST_TOOL_TIMEOUT_SECONDS", "2"},
                              {"AGENT_TEST_RETRY_SECONDS", "0.01"},
                              {"AGENT_TEST_STATS_FIRST_SECONDS", "1.5"},
                              {"AGENT_TEST_STATS_MIN_FREQUENCY", "0.4"},
                              {"AGENT_TEST_GPS_RETRY_SECONDS", "0.0001"},
                              {"AGENT_TEST_GPS_CHECK_SECONDS", "2e0"},
                              {"AGENT_TEST_VPN_PAUSE_SECONDS", ""}});
  EXPECT_EQ(t.tool_timeout, 2000ms);
  EXPECT_EQ(t.retry, 10ms);
  EXPECT_EQ(t.stats_first, 1500ms);
  EXPECT_EQ(t.stats_min_frequency, 1);
  EXPECT_EQ(t.gps_retry, 1ms);  // never shrunk to nothing
  EXPECT_EQ(t.gps_check, 2000ms);
  EXPECT_EQ(t.vpn_pause, std::nullopt);  // empty: not given
  EXPECT_THAT(log.Text(), Not(HasSubstr("Ignoring")));
}

// Text, zero, negative, infinite, not-a-number, trailing garbage and absurd sizes would give
// 0 s deadlines or a retry loop without pause: each is ignored with a warning that names it.
TEST(TestTimings, InvalidValuesAreIgnoredWithAWarning) {
  for (const char* bad : {"abc", "0", "-1", "inf", "nan", "5s", " 1", "1e400", "1e9", "0x"}) {
    SCOPED_TRACE(bad);
    test::LogCapture log;
    const TestTimings t = Read({{"AGENT_TEST_TOOL_TIMEOUT_SECONDS", bad},
                                {"AGENT_TEST_RETRY_SECONDS", bad},
                                {"AGENT_TEST_STATS_MIN_FREQUENCY", bad}});
    EXPECT_EQ(t.tool_timeout, std::nullopt);
    EXPECT_EQ(t.retry, std::nullopt);
    EXPECT_EQ(t.stats_min_frequency, std::nullopt);
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Ignoring AGENT_TEST_TOOL_TIMEOUT_SECONDS="));
    EXPECT_THAT(text, HasSubstr("Ignoring AGENT_TEST_RETRY_SECONDS="));
    EXPECT_THAT(text, HasSubstr("Ignoring AGENT_TEST_STATS_MIN_FREQUENCY="));
  }
}

}  // namespace
}  // namespace agent::core
