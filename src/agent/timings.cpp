/*
 * Turns text variables into optional durations for TestTimings. ReadTestTimings asks the given
 * lookup for each name, Seconds checks the text strictly, and a small lambda rounds the result to
 * milliseconds. A field whose variable is unset, empty or rejected stays empty, so one bad value
 * does not affect the others.
 */
#include "agent/timings.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "log/log.hpp"

namespace agent::core {
namespace {

// A number of seconds as the whole text gives it: positive, finite and not absurdly large.
std::optional<double> Seconds(const std::string& text) {
  // strtod skips leading white space by itself, so " 5" has to be refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end pointer must reach the whole length, which refuses "5s". strtod also accepts "nan" and
  // "inf", and NaN would pass both comparisons, hence isfinite.
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 || value > kMaxTestSeconds) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

TestTimings ReadTestTimings(const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  auto seconds = [&](const char* name) -> std::optional<double> {
    const auto text = getenv(name);
    if (!text || text->empty()) return std::nullopt;
    auto value = Seconds(*text);
    if (!value) LOG_WARNINGF("Ignoring {}={:?}: not a positive number of seconds", name, *text);
    return value;
  };
  // At least a millisecond: a test timing shrinks a duration, it never removes it.
  auto duration = [&](const char* name) -> std::optional<std::chrono::milliseconds> {
    auto value = seconds(name);
    if (!value) return std::nullopt;
    // For example 0.25 gives 250 ms, while 0.0001 rounds to 0 and is raised to 1.
    return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(*value * 1000)));
  };
  TestTimings timings;
  timings.tool_timeout = duration("AGENT_TEST_TOOL_TIMEOUT_SECONDS");
  timings.retry = duration("AGENT_TEST_RETRY_SECONDS");
  timings.stats_first = duration("AGENT_TEST_STATS_FIRST_SECONDS");
  // Rounded to whole seconds with a floor of one: 2.5 becomes 3 and 0.4 becomes 1.
  if (auto min = seconds("AGENT_TEST_STATS_MIN_FREQUENCY")) {
    timings.stats_min_frequency = std::max<int64_t>(1, std::llround(*min));
  }
  timings.gps_retry = duration("AGENT_TEST_GPS_RETRY_SECONDS");
  timings.gps_check = duration("AGENT_TEST_GPS_CHECK_SECONDS");
  timings.vpn_pause = duration("AGENT_TEST_VPN_PAUSE_SECONDS");
  timings.files_get_file = duration("AGENT_TEST_FILES_GETFILE_SECONDS");
  timings.files_session = duration("AGENT_TEST_FILES_SESSION_SECONDS");
  timings.files_write = duration("AGENT_TEST_FILES_WRITE_SECONDS");
  timings.shell_input = duration("AGENT_TEST_SHELL_INPUT_SECONDS");
  timings.shell_keepalive = duration("AGENT_TEST_SHELL_KEEPALIVE_SECONDS");
  return timings;
}

}  // namespace agent::core
