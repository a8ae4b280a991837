// Test timings: the durations that test runs shrink through AGENT_TEST_* variables. They are
// read once at start-up and handed to the components inside their timing structs; no component
// reads the environment for them. A value that is not a positive, finite number of seconds (at
// most kMaxTestSeconds) is ignored with a warning, and the device's own duration holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace agent::core {

inline constexpr double kMaxTestSeconds = 1e6;

struct TestTimings {
  std::optional<std::chrono::milliseconds> tool_timeout;  // AGENT_TEST_TOOL_TIMEOUT_SECONDS: device tools
  std::optional<std::chrono::milliseconds> retry;         // AGENT_TEST_RETRY_SECONDS: connect retry
  std::optional<std::chrono::milliseconds> stats_first;   // AGENT_TEST_STATS_FIRST_SECONDS: first report
  std::optional<int64_t> stats_min_frequency;             // AGENT_TEST_STATS_MIN_FREQUENCY: whole seconds
  std::optional<std::chrono::milliseconds> gps_retry;     // AGENT_TEST_GPS_RETRY_SECONDS
  std::optional<std::chrono::milliseconds> gps_check;     // AGENT_TEST_GPS_CHECK_SECONDS
  std::optional<std::chrono::milliseconds> vpn_pause;     // AGENT_TEST_VPN_PAUSE_SECONDS: the bridge's pauses
  std::optional<std::chrono::milliseconds> files_get_file;  // AGENT_TEST_FILES_GETFILE_SECONDS: first GetFile wait
  std::optional<std::chrono::milliseconds> files_session;   // AGENT_TEST_FILES_SESSION_SECONDS: session limit
  std::optional<std::chrono::milliseconds> files_write;     // AGENT_TEST_FILES_WRITE_SECONDS: write deadline
  std::optional<std::chrono::milliseconds> shell_input;   // AGENT_TEST_SHELL_INPUT_SECONDS: inactivity limit
  std::optional<std::chrono::milliseconds> shell_keepalive;  // AGENT_TEST_SHELL_KEEPALIVE_SECONDS
};

// Reads the variables through `getenv` (unset or empty: not given), logging a warning for each
// value it ignores.
TestTimings ReadTestTimings(const std::function<std::optional<std::string>(const std::string&)>& getenv);

}  // namespace agent::core
