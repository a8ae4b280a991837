// The agent's handle on the device: its identity, firmware version, uptime and clock, reboot,
// reset of the cellular usage counters, and the link-change queue of the link monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/io_loop.hpp"
#include "util/chan.hpp"

namespace agent::sys {

struct SystemInfo {
  std::string SerialNumber;
  uint64_t UpTime = 0;  // milliseconds since boot
  std::string Time;     // "Mon, 02 Jan 2006 15:04:05 UTC"
  std::string Version;
  std::string Major;
  std::string Minor;
  std::string Build;
  std::string BuildType;
  std::string Version_Id;
  double Latitude = 0;
  double Longitude = 0;
  int WsTimeout = 0;
};

// The record as the statistics carry it (works for nlohmann::json and nlohmann::ordered_json).
template <class BasicJson>
void to_json(BasicJson& j, const SystemInfo& s) {
  j = BasicJson::object();
  j["serialNumber"] = s.SerialNumber;
  j["upTime"] = s.UpTime;
  j["time"] = s.Time;
  j["version"] = s.Version;
  j["major"] = s.Major;
  j["minor"] = s.Minor;
  j["build"] = s.Build;
  j["buildType"] = s.BuildType;
  j["version_id"] = s.Version_Id;
  j["latitude"] = s.Latitude;
  j["longitude"] = s.Longitude;
  j["wsTimeout"] = s.WsTimeout;
}

class System {
 public:
  virtual ~System() = default;

  virtual std::string GetSerialNumber() const = 0;
  // Reads the release file and the uptime afresh; never fails (missing values are empty or 0).
  virtual SystemInfo GetSystemInfo() const = 0;
  // The registration form of GetSystemInfo: an object with "versionId" in place of "version_id".
  virtual nlohmann::json GetSystemInfoAsMap() const = 0;
  // Starts a further link monitor, watched on `loop`, feeding a new unbuffered queue and returns
  // that queue, which receives `true` at every link change. The monitors stop when the System is
  // destroyed, which must happen before the loop's.
  virtual util::Chan<bool> InterfaceState(platform::IoLoop& loop) = 0;
  // Starts the reboot script without waiting for it. While a reboot is under way (the hold after
  // a start) a further call starts nothing and succeeds.
  virtual Result<void> Reboot() = 0;
  // Resets the cellular usage counters of the current period.
  virtual Result<void> ResetCellStats() = 0;
};

// How long a started reboot counts as under way: the device is expected to be down long before.
inline constexpr std::chrono::steady_clock::duration kRebootHold = std::chrono::minutes(5);

std::unique_ptr<System> NewSystem(std::string id, std::string tenantId, double latitude, double longitude,
                                  int wsTimeout, std::chrono::steady_clock::duration rebootHold = kRebootHold);

// Milliseconds since boot from the content of the uptime file ("12345.67 54321.00\n").
uint64_t parseProcUptime(std::string_view content);

// A time in UTC in the RFC 1123 layout: "Mon, 02 Jan 2006 15:04:05 UTC".
std::string FormatTimeUTC(std::chrono::system_clock::time_point t);

}  // namespace agent::sys
