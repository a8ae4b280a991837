/*
 * Turns a set of changed configuration keys into device actions and runs the program behind each
 * one. triggerReloads maps every changed key through configToReload and collects the results in a
 * set, so many keys of one service cost one restart. doReload then takes the program and arguments
 * from the action table, resolves the path and runs it. The Reload value doubles as the index into
 * that table, so the enum and the table must change together.
 */
#include "svc/reload.hpp"

#include <sys/stat.h>

#include <array>
#include <iterator>
#include <cerrno>
#include <utility>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace agent::svc {
namespace {

// One row of the action table. Unused argument slots stay empty views, which CommandOf leaves out,
// so an action has room for two arguments.
struct ActionInfo {
  Reload reload;
  std::string_view name;
  std::string_view program;
  std::array<std::string_view, 2> args;
};

// Info indexes this table by the numeric value of Reload, so a new enumerator needs its row at the
// same position.
constexpr ActionInfo kActions[] = {
    {Reload::ByReboot, "reloadByReboot", paths::kReboot, {}},
    {Reload::DDNS, "reloadDDNS", paths::kInitInadyn, {"restart"}},
    {Reload::NTP, "reloadNTP", paths::kInitNtpd, {"restart"}},
    {Reload::OpenVPN, "reloadOpenVPN", paths::kOpenvpnd, {"restart"}},
    {Reload::IPSec, "reloadIPSec", paths::kOswanrc, {"restart"}},
    {Reload::LAN, "reloadLAN", paths::kPkill, {"-USR2", "ifmgr"}},
    {Reload::WAN, "reloadWAN", paths::kPkill, {"-USR1", "ifmgr"}},
    {Reload::SSH, "reloadSSH", paths::kInitDropbear, {"restart"}},
    {Reload::Serial, "reloadSerial", paths::kInitSerencap, {"restart"}},
    {Reload::Modbus, "reloadModbus", paths::kInitModbusAgent, {"restart"}},
    {Reload::Web, "reloadWeb", paths::kInitLighttpd, {"restart"}},
    {Reload::Firewall, "reloadFirewall", paths::kSystemFunctions, {"loadfirewall"}},
    {Reload::Agent, "reloadAgent", paths::kInitAgent, {"restart"}},
    {Reload::EIP, "reloadEIP", paths::kInitEip, {"restart"}},
    {Reload::Syslogd, "reloadSyslogd", paths::kInitSyslogd, {"restart"}},
};

// Compares each row's position with its enum value at compile time: a swapped or misplaced row
// stops the build instead of running another service's program.
static_assert([] {
  for (size_t i = 0; i < std::size(kActions); ++i) {
    if (static_cast<size_t>(kActions[i].reload) != i) return false;
  }
  return true;
}(), "the action table follows the order of Reload");

const ActionInfo& Info(Reload reload) { return kActions[static_cast<size_t>(reload)]; }

// Sections whose every key restarts one service.
constexpr std::pair<std::string_view, Reload> kWholeSections[] = {
    {"agent", Reload::Agent},         {"datalogger", Reload::Agent},     {"ddns", Reload::DDNS},
    {"discserv", Reload::ByReboot},   {"encap", Reload::Serial},         {"firewall", Reload::Firewall},
    {"ipsec", Reload::IPSec},         {"ipsecconndef", Reload::IPSec},   {"ipsecsetup", Reload::IPSec},
    {"lan", Reload::LAN},             {"netfilter", Reload::Firewall},   {"ntp", Reload::NTP},
    {"ovpn", Reload::OpenVPN},        {"ovpnclient", Reload::OpenVPN},   {"ovpnclientscr", Reload::OpenVPN},
    {"ovpnptpclt", Reload::OpenVPN},  {"ovpnptpsrv", Reload::OpenVPN},   {"ovpnptpsrvscr", Reload::OpenVPN},
    {"ovpnserver", Reload::OpenVPN},  {"ovpnserverscr", Reload::OpenVPN}, {"ppp", Reload::ByReboot},
    {"serial", Reload::Serial},       {"sim", Reload::WAN},              {"ssh", Reload::SSH},
    {"wan", Reload::WAN},             {"web", Reload::Web},              {"whitelist", Reload::Firewall},
};

}  // namespace

std::string_view ReloadName(Reload reload) { return Info(reload).name; }

ReloadCommand CommandOf(Reload reload) {
  const ActionInfo& info = Info(reload);
  ReloadCommand cmd{info.program, {}};
  for (std::string_view arg : info.args) {
    if (!arg.empty()) cmd.args.emplace_back(arg);
  }
  return cmd;
}

// Exact section names are tried first, then the sections where the key decides. For example
// "module" with a key starting with "log" gives Syslogd, "module"/"name" gives no action, and any
// other "module" key gives a reboot.
std::optional<Reload> configToReload(std::string_view section, std::string_view key) {
  for (const auto& [name, reload] : kWholeSections) {
    if (section == name) return reload;
  }
  if (section == "gps") {
    if (key == "enabled") return Reload::Agent;
    return std::nullopt;
  }
  if (section == "module") {
    if (key.starts_with("log")) return Reload::Syslogd;
    if (key == "name" || key == "description") return std::nullopt;
    return Reload::ByReboot;
  }
  if (section == "system") {
    if (key == "mbport" || key == "mbenable") return Reload::Modbus;
    if (key == "ntpmode" || key == "ntpport" || key == "ntpenable" || key == "ntpserver") return Reload::NTP;
    if (key == "eipenable") return Reload::EIP;
    return std::nullopt;
  }
  // A prefix test, so numbered sections such as "ovpnroutes1" match as well.
  if (section.starts_with("ovpnroutes")) return Reload::OpenVPN;
  return std::nullopt;
}

Result<void> Reloader::triggerReloads(const ChangeSet& diff, const std::function<void()>& onReboot) const {
  // The set removes duplicates and orders the actions by enum value: a change in "ntp" together
  // with "system"/"ntpserver" leaves a single NTP restart, and LAN comes before WAN whatever the
  // order of the sections.
  std::set<Reload> actions;
  for (const auto& [section, keys] : diff) {
    for (const auto& key : keys) {
      if (auto reload = configToReload(section, key)) actions.insert(*reload);
    }
  }
  // A reboot replaces all the other actions. The callback is optional and must run first, while
  // the device is still up.
  if (actions.contains(Reload::ByReboot)) {
    if (onReboot) onReboot();
    return doReload(Reload::ByReboot);
  }
  for (Reload reload : actions) {
    if (auto done = doReload(reload); !done) return done;
  }
  return {};
}

Result<void> Reloader::doReload(Reload reload) const {
  const ReloadCommand command = CommandOf(reload);
  const std::string program = paths::Resolve(command.program);
  // A device without the SSH init script counts as success. Only ENOENT is treated this way;
  // another stat error, such as a denied directory, fails the action.
  if (reload == Reload::SSH) {
    struct stat st;
    if (::stat(program.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        LOG_INFOF("{}: {} not present, nothing to restart", ReloadName(reload), command.program);
        return {};
      }
      return Fail(SysError("stat", program, errno));
    }
  }
  // The log shows the path from the table, while the command below runs the resolved one.
  std::string shown(command.program);
  for (const auto& arg : command.args) shown += " " + arg;
  LOG_INFOF("Reloading for the configuration change: {} ({})", ReloadName(reload), shown);

  platform::Command cmd{.argv = {program}, .timeout = timeout_};
  cmd.argv.insert(cmd.argv.end(), command.args.begin(), command.args.end());
  if (reload == Reload::Agent) {
    // The agent's own restart stops the agent on its way: it runs in a session of its own, which
    // the agent's stop leaves running, and nobody waits for it.
    cmd.detached = true;
    if (auto started = platform::Spawn(cmd); !started) {
      LOG_ERRORF("{} failed: {}", ReloadName(reload), started.error());
      return Fail(started.error());
    }
    return {};
  }
  // Waits for the program to end, so the actions of one change set run one after another.
  platform::Finished done = platform::Run(cmd);
  if (!done.status) {
    LOG_ERRORF("{} failed: {}", ReloadName(reload), done.status.error());
    return done.status;
  }
  return {};
}

}  // namespace agent::svc
