// Service reload: turns the configuration keys that a "SetConfiguration" changed into the device
// actions that make them take effect (restarting device services through their init scripts,
// signalling the interface manager, reloading the firewall, or rebooting the device).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace agent::svc {

// The named reload actions; each runs one device program.
enum class Reload {
  ByReboot,
  DDNS,
  NTP,
  OpenVPN,
  IPSec,
  LAN,
  WAN,
  SSH,
  Serial,
  Modbus,
  Web,
  Firewall,
  Agent,
  EIP,
  Syslogd,
};

// "reloadByReboot", "reloadNTP", ...
std::string_view ReloadName(Reload reload);

// The program (a device path, before resolution) and its arguments.
struct ReloadCommand {
  std::string_view program;
  std::vector<std::string> args;
};
ReloadCommand CommandOf(Reload reload);

// Section name -> the keys whose values changed.
using ChangeSet = std::map<std::string, std::set<std::string>>;

// configToReload: the action for one changed key, if any. Names are compared exactly.
std::optional<Reload> configToReload(std::string_view section, std::string_view key);

// Runs the actions of a change set, each at most once.
class Reloader {
 public:
  // Every program of an action is killed after `timeout`, and the action fails.
  explicit Reloader(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // With the reboot among the actions only `onReboot` and the reboot run; otherwise every action
  // runs once and the first failure ends the run with its error.
  Result<void> triggerReloads(const ChangeSet& diff, const std::function<void()>& onReboot) const;

  // Runs one action: success is exit status 0. The agent's own restart (reloadAgent) is started
  // detached and not waited for: success is its start.
  Result<void> doReload(Reload reload) const;

 private:
  const std::chrono::milliseconds timeout_;
};

}  // namespace agent::svc
