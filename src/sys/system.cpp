/*
 * Describes the device from its release and uptime files, read again for each request, and acts on
 * it by running external programs. Identity and settings are fixed at construction and need no
 * lock; the time of the last reboot start and the list of link monitors change later, each under
 * its own mutex. Failed reads are logged and show up as empty strings or zero, whereas a command
 * that fails is reported to the caller.
 */
#include "sys/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "log/log.hpp"
#include "platform/file.hpp"
#include "platform/floats.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "sys/link_monitor.hpp"
#include "sys/os_release.hpp"

namespace agent::sys {
namespace {

// The release file, or nothing when it cannot be read whole (every lookup then gives "").
std::optional<OsReleaseFile> getOsReleaseDetails() {
  auto file = OsReleaseLoadFile(paths::Resolve(paths::kOsRelease));
  if (!file) {
    LOG_ERRORF("Unable to load version information");
    return std::nullopt;
  }
  return std::move(*file);
}

// An unreadable file and an absent key both give "". The result is a copy, so it outlives a
// temporary map such as the one the constructor passes in.
std::string Lookup(const std::optional<OsReleaseFile>& file, const std::string& key) {
  if (!file) return "";
  auto it = file->find(key);
  return it == file->end() ? "" : it->second;
}

// A result of 0 also stands for a file that could not be read or parsed.
uint64_t uptime() {
  constexpr size_t kMaxUptimeFile = 4096;  // two numbers
  auto content = platform::ReadFile(paths::Resolve(paths::kProcUptime), kMaxUptimeFile);
  if (!content) {
    LOG_ERRORF("Failed to read {}", paths::kProcUptime);
    return 0;
  }
  return parseProcUptime(*content);
}

// An executable regular file, as a program lookup wants it.
Result<void> FindExecutable(const std::string& path) {
  // The type test is needed because a searchable directory also passes X_OK. EACCES is given
  // explicitly since a failed type test sets no errno.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return Fail(SysError("exec", path, EACCES));
  return {};
}

// system: the one System of the device.
class DeviceSystem final : public System {
 public:
  // Reads the release file once for `version_`; an unreadable file leaves it empty and
  // construction goes on.
  DeviceSystem(std::string id, std::string tenant_id, double latitude, double longitude, int ws_timeout,
               std::chrono::steady_clock::duration reboot_hold)
      : serial_number_(std::move(id)),
        latitude_(latitude),
        longitude_(longitude),
        tenant_id_(std::move(tenant_id)),
        version_(Lookup(getOsReleaseDetails(), "VERSION")),
        ws_timeout_(ws_timeout),
        reboot_hold_(reboot_hold) {}

  ~DeviceSystem() override {
    std::lock_guard lock(monitors_mutex_);
    monitors_.clear();  // each monitor stops and joins its tasks
  }

  std::string GetSerialNumber() const override { return serial_number_; }

  SystemInfo GetSystemInfo() const override {
    // One reading serves all the release fields below, so they cannot mix two states of the file.
    auto release = getOsReleaseDetails();
    SystemInfo info;
    info.SerialNumber = serial_number_;
    info.UpTime = uptime();
    info.Time = FormatTimeUTC(std::chrono::system_clock::now());
    info.Version = Lookup(release, "VERSION");
    info.Major = Lookup(release, "MAJOR_VER");
    info.Minor = Lookup(release, "MINOR_VER");
    info.Build = Lookup(release, "BUILD_VER");
    info.BuildType = Lookup(release, "BUILD_TYPE");
    info.Version_Id = Lookup(release, "VERSION_ID");
    info.Latitude = latitude_;
    info.Longitude = longitude_;
    info.WsTimeout = ws_timeout_;
    return info;
  }

  nlohmann::json GetSystemInfoAsMap() const override {
    SystemInfo info = GetSystemInfo();
    // Each inner pair starts with a string, which makes nlohmann::json build an object here
    // instead of an array.
    return nlohmann::json{
        {"serialNumber", info.SerialNumber},
        {"latitude", info.Latitude},
        {"longitude", info.Longitude},
        {"upTime", info.UpTime},
        {"time", info.Time},
        {"version", info.Version},
        {"major", info.Major},
        {"minor", info.Minor},
        {"build", info.Build},
        {"buildType", info.BuildType},
        {"versionId", info.Version_Id},
        {"wsTimeout", info.WsTimeout},
    };
  }

  util::Chan<bool> InterfaceState(platform::IoLoop& loop) override {
    util::Chan<bool> changes(0);
    // A monitor that does not start is not reported to the caller, who receives the queue all the
    // same. The lock covers only the list, not the start.
    if (auto monitor = LinkMonitor::Start(loop, changes)) {
      std::lock_guard lock(monitors_mutex_);
      monitors_.push_back(std::move(*monitor));
    }
    return changes;
  }

  // One reboot at a time: once the script has started, the device is going down, and further
  // requests in the meantime start nothing more. Only a script that could not be started, or a
  // device still up when the hold has passed, lets a later request try again.
  Result<void> Reboot() override {
    // Held until the script has been spawned; otherwise two simultaneous calls could both find no
    // reboot under way and start it twice.
    std::lock_guard lock(reboot_mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The first test keeps an empty time from being read. With a hold of five minutes, a call
    // after 4:59 is absorbed, and one after exactly 5:00 starts the script again.
    if (reboot_started_ && now - *reboot_started_ < reboot_hold_) {
      LOG_NOTICE("Reboot already in progress, not starting another");
      return {};
    }
    auto started = executeReboot();
    // A failed start leaves the earlier value alone, so the next call may try at once. The hold
    // counts from `now`, taken before the spawn.
    if (started) reboot_started_ = now;
    return started;
  }

  Result<void> ResetCellStats() override {
    platform::Command cmd;
    cmd.argv = {paths::Resolve(paths::kUsageModify), "reset_periodusage"};
    platform::Finished done = platform::Run(cmd);
    // The outcome of the command decides the result, unlike a reboot, where a successful start is
    // enough.
    if (!done.status) {
      LOG_ERRORF("Unable to clear cell data usage: {}", done.status.error());
      return Fail(done.status.error());
    }
    LOG_INFOF("Cell data usage was reset");
    LOG_NOTICEF("WSSCONN:Cell data usage was reset");
    return {};
  }

 private:
  // Called with `reboot_mutex_` held. The script is checked first, so a missing or non-executable
  // one is logged by path and nothing is spawned. Success means started, not finished.
  Result<void> executeReboot() {
    const std::string script = paths::Resolve(paths::kRebootScript);
    if (auto found = FindExecutable(script); !found) {
      LOG_ERRORF("Unable to find {}: {}", script, found.error());
      return found;
    }
    platform::Command cmd;
    cmd.argv = {script};
    if (auto started = platform::Spawn(cmd); !started) {
      LOG_ERRORF("Unable to execute reboot: {}", started.error());
      return Fail(started.error());
    }
    LOG_NOTICEF("Rebooting ... ");
    return {};
  }

  const std::string serial_number_;
  const double latitude_;
  const double longitude_;
  const std::string tenant_id_;  // kept for the record; no operation reads it
  const std::string version_;    // release version at start-up; no operation reads it
  const int ws_timeout_;
  const std::chrono::steady_clock::duration reboot_hold_;

  // Guards `reboot_started_`.
  std::mutex reboot_mutex_;
  // Empty until a script has first been started, and not cleared afterwards; the hold is what
  // makes it expire.
  std::optional<std::chrono::steady_clock::time_point> reboot_started_;

  // Guards `monitors_`, which only grows until the destructor empties it.
  std::mutex monitors_mutex_;
  std::vector<std::unique_ptr<LinkMonitor>> monitors_;
};

}  // namespace

// A `rebootHold` of zero turns the suppression off, since no elapsed time is below it.
std::unique_ptr<System> NewSystem(std::string id, std::string tenantId, double latitude, double longitude,
                                  int wsTimeout, std::chrono::steady_clock::duration rebootHold) {
  return std::make_unique<DeviceSystem>(std::move(id), std::move(tenantId), latitude, longitude, wsTimeout,
                                        rebootHold);
}

uint64_t parseProcUptime(std::string_view content) {
  // Exactly two fields separated by a single blank; anything else is unexpected.
  size_t blank = content.find(' ');
  // The line break stays in the second field, which is not examined. A leading blank passes this
  // test but leaves an empty first field, refused further down.
  if (blank == std::string_view::npos || content.find(' ', blank + 1) != std::string_view::npos) {
    LOG_ERRORF("Unexpected data in {}: {}", paths::kProcUptime, content);
    return 0;
  }
  std::string_view piece = content.substr(0, blank);

  // Seconds at single precision, as the kernel's two decimals were always read here.
  std::string_view digits = piece;
  // The standard from_chars accepts no leading plus, so one is taken off; a second one is left to
  // fail the parse.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  float seconds = 0;
  auto [end, ec] = platform::FromChars(digits.data(), digits.data() + digits.size(), seconds);
  // The parse has to reach the end of the field, otherwise `12x` would count as 12.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    LOG_ERRORF("Failed to convert {} to seconds: parsing \"{}\": {}", piece, piece, why);
    return 0;
  }

  // Widened before multiplying, so the product is not rounded to single precision again. 12345.67
  // is held as 12345.669921875 and ends up as 12345669 ms, not 12345670.
  double ms = static_cast<double>(seconds) * 1000.0;
  uint64_t result = 0;
  // The bound is 2^64, because UINT64_MAX has no exact double. Converting a value this large to
  // uint64_t would be undefined, so it is clamped.
  if (ms >= 18446744073709551616.0) {
    result = UINT64_MAX;
  } else if (ms >= 0) {  // false for NaN as well
    // The fraction is cut off, not rounded. Negative input skips this branch and stays 0.
    result = static_cast<uint64_t>(ms);
  }
  LOG_DEBUG("Sending seconds as ", result);
  return result;
}

// The result has whole seconds only. The zone is literal text in the format, true because the
// fields come from gmtime_r.
std::string FormatTimeUTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  // The layout takes 29 characters with a four-digit year, well within the buffer. Day and month
  // names follow the process's LC_TIME locale and are English in the default "C" locale.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

}  // namespace agent::sys
