// Network interfaces and routes of the device: the counters of "ifconfig", the table of
// "route -n", and one interface looked up in the kernel's interface list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace agent::sys {

struct InterfaceData {
  std::string Name;
  bool Up = false;
  std::string MacAddress;
  std::string IpAddress;
  std::string Netmask;
  int64_t RxPackets = 0;
  int64_t RxErrors = 0;
  int64_t TxPackets = 0;
  int64_t TxErrors = 0;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;

  bool operator==(const InterfaceData&) const = default;
};

template <class BasicJson>
void to_json(BasicJson& j, const InterfaceData& d) {
  j = BasicJson::object();
  j["name"] = d.Name;
  j["up"] = d.Up;
  j["macAddress"] = d.MacAddress;
  j["ipAddress"] = d.IpAddress;
  j["netmask"] = d.Netmask;
  j["rxPackets"] = d.RxPackets;
  j["rxErrors"] = d.RxErrors;
  j["txPackets"] = d.TxPackets;
  j["txErrors"] = d.TxErrors;
  j["rxBytes"] = d.RxBytes;
  j["txBytes"] = d.TxBytes;
}

struct RouteEntryData {
  std::string Destination;
  std::string Gateway;
  std::string Genmask;
  std::string Flags;
  std::string Metric;
  std::string References;
  std::string Use;
  std::string Interface;

  bool operator==(const RouteEntryData&) const = default;
};

template <class BasicJson>
void to_json(BasicJson& j, const RouteEntryData& r) {
  j = BasicJson::object();
  j["name"] = r.Destination;
  j["gateway"] = r.Gateway;
  j["genmask"] = r.Genmask;
  j["flags"] = r.Flags;
  j["metric"] = r.Metric;
  j["references"] = r.References;
  j["use"] = r.Use;
  j["interface"] = r.Interface;
}

struct NetworkInterface {
  std::string Name;
  std::string MacAddress;                // "00:1a:2b:3c:4d:5e"; empty without a hardware address
  std::vector<std::string> IpAddresses;  // IPv4 "192.168.1.1/24"
  bool Up = false;
  bool Broadcast = false;
  bool Loopback = false;
  bool Pointtopoint = false;
  bool Multicast = false;
};

// Interfaces reported by "ifconfig" (loopback left out), by name. Empty when the tool fails.
std::map<std::string, InterfaceData> GetInterfaces();
// Routes reported by "route -n", by destination. Empty when the tool fails.
std::map<std::string, RouteEntryData> GetRoutes();

// Longest output of either tool that is parsed; a longer one gives no entries (and a warning).
inline constexpr size_t kMaxToolOutput = 64 * 1024;

// The parsers behind them, on the tools' output.
std::map<std::string, InterfaceData> parseInterfaces(std::string_view out);
std::map<std::string, RouteEntryData> parseRoutes(std::string_view out);

Result<NetworkInterface> GetNetworkInterfaceByName(const std::string& name);

}  // namespace agent::sys
