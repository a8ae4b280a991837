// The one table of fixed device paths. Every absolute path that the agent uses on the device is
// named here and resolved through Resolve(), which puts it under the simulation root given by
// AGENT_SYSROOT (when set and not empty). Paths given by options are used as given.
#pragma once

#include <string>
#include <string_view>

namespace agent::paths {

// Device tools and scripts.
inline constexpr std::string_view kCfgModify = "/vtrl/bin/cfgModify";
inline constexpr std::string_view kUsageModify = "/vtrl/bin/usageModify";
inline constexpr std::string_view kRebootScript = "/vtrl/scripts/reboot.sh";
inline constexpr std::string_view kCryptoPassword = "/vtrl/scripts/cryptoPassword.sh";
inline constexpr std::string_view kLogFunctions = "/vtrl/scripts/logFunctions.sh";
inline constexpr std::string_view kSystemFunctions = "/www/lighttpdocs/scripts/systemfunction.sh";
inline constexpr std::string_view kOswanrc = "/vtrl/bin/oswanrc";
inline constexpr std::string_view kOpenvpnd = "/vtrl/bin/openvpnd";
inline constexpr std::string_view kIfconfig = "/sbin/ifconfig";
inline constexpr std::string_view kRoute = "/sbin/route";
inline constexpr std::string_view kReboot = "/sbin/reboot";
inline constexpr std::string_view kPkill = "/usr/bin/pkill";
inline constexpr std::string_view kWget = "/usr/bin/wget";
inline constexpr std::string_view kVpnBridge = "/sbin/vpnbridge";
inline constexpr std::string_view kVpnCmd = "/sbin/vpncmd";
inline constexpr std::string_view kShell = "/bin/sh";
inline constexpr std::string_view kLogin = "/bin/login";
// Where the programs that device commands run by name live (the date that "env" runs). In
// simulation mode that search path is this directory under the simulation root and nothing else.
inline constexpr std::string_view kUsrBin = "/usr/bin";

// Device state files.
inline constexpr std::string_view kAgentInfo = "/vtrl/bin/agentInfo.json";
inline constexpr std::string_view kLinkState = "/vtrl/bin/linkstate.json";
inline constexpr std::string_view kLogsDir = "/vtrl/logs";
inline constexpr std::string_view kLogMessages = "/vtrl/logs/messages";
inline constexpr std::string_view kRadioCrashCount = "/vtrl/etc/RadioCrashCnt";
inline constexpr std::string_view kWatchdogFault = "/vtrl/etc/watchdog_fault";
inline constexpr std::string_view kOsRelease = "/etc/os-release";
inline constexpr std::string_view kProcUptime = "/proc/uptime";
inline constexpr std::string_view kProc = "/proc";
inline constexpr std::string_view kUsbProduct = "/sys/bus/usb/devices/1-2/product";
inline constexpr std::string_view kGpsDevice = "/dev/ttyUSB1";
inline constexpr std::string_view kSerEncapStat = "/tmp/SerEncapStat";
// Where a downloaded firmware image waits for the next start of the device.
inline constexpr std::string_view kFirmwareImage = "/vtrl/zel72fwimage.img";

// Markers of received management traffic.
inline constexpr std::string_view kTrafficRx = "/tmp/trafficRx";
inline constexpr std::string_view kPingPongRx = "/tmp/pingPongRx";

// Local system-log sockets, tried in this order.
inline constexpr std::string_view kSyslogSockets[] = {"/dev/log", "/var/run/syslog", "/var/run/log"};

// Init scripts of the device services that configuration changes restart.
inline constexpr std::string_view kInitSyslogd = "/etc/init.d/S69-syslogd";
inline constexpr std::string_view kInitSerencap = "/etc/init.d/S74-serencap";
inline constexpr std::string_view kInitDropbear = "/etc/init.d/S75-dropbear";
inline constexpr std::string_view kInitNtpd = "/etc/init.d/S77-ntpd";
inline constexpr std::string_view kInitAgent = "/etc/init.d/S78-agent";
inline constexpr std::string_view kInitInadyn = "/etc/init.d/S79-inadyn-mt";
inline constexpr std::string_view kInitModbusAgent = "/etc/init.d/S81-modbusAgent";
inline constexpr std::string_view kInitEip = "/etc/init.d/S82-eip";
inline constexpr std::string_view kInitLighttpd = "/etc/init.d/S83-lighttpd";

// The path of a table entry on this device: under AGENT_SYSROOT when that is set and not empty.
std::string Resolve(std::string_view device_path);

// The simulation root in use ("" on a real device).
std::string Sysroot();

// Tests point the agent at another simulated tree; the agent itself reads AGENT_SYSROOT once.
void SetSysrootForTesting(std::string root);

}  // namespace agent::paths
