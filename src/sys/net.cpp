/*
 * Reads the device's network state in two ways. GetInterfaces and GetRoutes run ifconfig and
 * route, then parse their text with one pattern per record into maps keyed by interface name or
 * destination. GetNetworkInterfaceByName asks the system directly through getifaddrs. The parsers
 * take plain text and skip a record they cannot match, so one odd entry does not lose the others.
 */
#include "sys/net.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include "util/pattern.hpp"

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/strings.hpp"

namespace agent::sys {
namespace {

// What is taken from the tools' output. "[A-z]" stands as it always did: the letters and the six
// signs between "Z" and "a".
const util::Pattern& InterfacePattern() {
  // Compiled once, on first use. The flags ignore case, let ^ match at each line start and let the
  // dot cross line ends, because one interface block spans several lines. The ten groups are read
  // by number in parseInterfaces, so their order must not change.
  static const util::Pattern pattern = *util::Pattern::Compile(
      R"((?ims)^([A-z]*\d).* HWaddr\s+([A-z0-9:]*).*inet addr:([0-9.]+).* Mask:([0-9.]+).* RX packets:([0-9.]+).*errors:([0-9.]+).* TX packets:([0-9.]+).*errors:([0-9.]+).* RX bytes:([0-9.]+) .* TX bytes:([0-9.]+))");
  return pattern;
}

const util::Pattern& RoutePattern() {
  // The eight groups follow the columns of the route table and fill RouteEntryData in that order.
  static const util::Pattern pattern = *util::Pattern::Compile(
      R"((?is)^([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([UHGRDMAC!]+).* ([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([A-z]*\d).*)");
  return pattern;
}

// Group 0 and the numbered groups of the first match of `pattern` in `text`, or nothing.
template <size_t Groups>
std::optional<std::array<std::string_view, Groups + 1>> FirstMatch(const util::Pattern& pattern, std::string_view text) {
  const auto match = pattern.Find(text);
  // The size test keeps the indexing below in range: a pattern with 10 groups must give 11
  // entries, group 0 being the whole match.
  if (!match || match->size() != Groups + 1) return std::nullopt;
  std::array<std::string_view, Groups + 1> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = (*match)[i];
  return out;
}

// N separators give N + 1 pieces, empty ones included: "a\n" split at "\n" gives "a" and "". The
// pieces are views into `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  pieces.push_back(s);
  return pieces;
}

// A base-10 counter; 0 when it does not parse as a signed 64-bit integer (e.g. "1.5").
int64_t Counter(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: overflow shows in `ec`, while "1.5" parses as 1 without an error and
  // shows only in `end` stopping at the dot.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string Compact(const auto& record) {
  // Interface names and addresses come from tool output, so bytes that are not valid UTF-8 are
  // replaced; otherwise dump would throw just for a log line.
  return nlohmann::ordered_json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs a device tool (the device's own path if present, else from PATH) with LANG=C and
// returns its standard output.
Result<std::string> captureTool(std::string_view device_path, const std::string& name,
                                std::vector<std::string> args) {
  std::string program = paths::Resolve(device_path);
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    auto found = platform::LookPath(name);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }
  platform::Command cmd;
  cmd.argv.push_back(std::move(program));
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // The patterns look for English words such as "RX packets", which a translated output would not
  // contain.
  cmd.env = platform::EnvironWith("LANG", "C");
  platform::Finished done = platform::Run(cmd);
  if (!done.status) return Fail(done.status.error());
  return std::move(done.out);
}

Result<std::string> captureIfConfig() { return captureTool(paths::kIfconfig, "ifconfig", {}); }
// "-n" keeps addresses numeric. The route pattern accepts only digits and dots in the first three
// columns, so a name such as "default" would not match.
Result<std::string> captureRouteTable() { return captureTool(paths::kRoute, "route", {"-n"}); }

// Colon-separated lower-case pairs; empty for a link without an address or with an all-zero one
// (loopback).
std::string HardwareAddress(const sockaddr_ll& ll) {
  // The reported length can exceed the 8-byte field, so it is capped. With length 0, all_of is
  // true on the empty range, which gives the empty result for a link without an address.
  const int len = std::min<int>(ll.sll_halen, sizeof ll.sll_addr);
  if (std::all_of(ll.sll_addr, ll.sll_addr + len, [](unsigned char b) { return b == 0; })) return "";
  std::string mac;
  for (int i = 0; i < len; ++i) {
    if (i > 0) mac.push_back(':');
    fmt::format_to(std::back_inserter(mac), "{:02x}", ll.sll_addr[i]);
  }
  return mac;
}

std::string Ipv4Network(const sockaddr_in& addr, const sockaddr_in* mask) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  int prefix = mask ? std::popcount(ntohl(mask->sin_addr.s_addr)) : 32;
  return fmt::format("{}/{}", text, prefix);
}

// An address entry of the interface itself or of one of its labels ("eth0:1").
bool BelongsTo(std::string_view entry_name, std::string_view name) {
  // For "eth0", the entry "eth0:1" belongs and "eth01" does not, as its next character is not a
  // colon. The size test comes before the index.
  return entry_name == name || (entry_name.starts_with(name) && entry_name.size() > name.size() &&
                                entry_name[name.size()] == ':');
}

}  // namespace

std::map<std::string, InterfaceData> parseInterfaces(std::string_view out) {
  std::map<std::string, InterfaceData> interfaces;
  if (out.size() > kMaxToolOutput) {
    LOG_WARNINGF("Unable to parse interfaces: ifconfig output of {} bytes is longer than {}", out.size(), kMaxToolOutput);
    return interfaces;
  }
  // A blank line separates the interfaces. A blank line at the end of the output leaves an empty
  // last piece, which the test below skips.
  for (std::string_view block : Split(out, "\n\n")) {
    if (platform::TrimSpace(block).empty() || block.find("LOOPBACK") != std::string_view::npos) {
      LOG_DEBUGF("Skipping interface {}", block);
      continue;
    }
    // All ten fields are required, so an interface without an IPv4 address, for example, gets no
    // entry.
    auto m = FirstMatch<10>(InterfacePattern(), block);
    if (!m) {
      LOG_WARNINGF("Unable to parse Interface {}", block.substr(0, block.find(' ')));
      continue;
    }
    const auto& g = *m;
    InterfaceData d;
    d.Name = g[1];
    // Up means the RUNNING flag here, searched in the whole matched text from the name to the TX
    // byte count.
    d.Up = g[0].find("RUNNING") != std::string_view::npos;
    d.MacAddress = g[2];
    d.IpAddress = g[3];
    d.Netmask = g[4];
    d.RxPackets = Counter(g[5]);
    d.RxErrors = Counter(g[6]);
    d.TxPackets = Counter(g[7]);
    d.TxErrors = Counter(g[8]);
    d.RxBytes = Counter(g[9]);
    d.TxBytes = Counter(g[10]);
    LOG_DEBUGF("Parsed interface {}", Compact(d));
    interfaces.insert_or_assign(d.Name, std::move(d));
  }
  return interfaces;
}

std::map<std::string, RouteEntryData> parseRoutes(std::string_view out) {
  std::map<std::string, RouteEntryData> routes;
  if (out.size() > kMaxToolOutput) {
    LOG_WARNINGF("Unable to parse routes: route output of {} bytes is longer than {}", out.size(), kMaxToolOutput);
    return routes;
  }
  std::vector<std::string_view> lines = Split(out, "\n");
  // Without a line break there is only one piece, so not even both heading lines are there and no
  // route can follow.
  if (lines.size() < 2) return routes;
  // The first two lines are the title and the column headings.
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (platform::TrimSpace(line).empty()) {
      LOG_DEBUGF("Skip route parse for empty route entry");
      continue;
    }
    auto m = FirstMatch<8>(RoutePattern(), line);
    if (!m) {
      LOG_WARNINGF("Unable to parse route entry {}", line);
      continue;
    }
    const auto& g = *m;
    RouteEntryData r{std::string(g[1]), std::string(g[2]), std::string(g[3]), std::string(g[4]),
                     std::string(g[5]), std::string(g[6]), std::string(g[7]), std::string(g[8])};
    LOG_DEBUGF("Parsed route entry {}", Compact(r));
    routes.insert_or_assign(r.Destination, std::move(r));
  }
  return routes;
}

// A failed tool run gives an empty map, the same as a device without interfaces; only the log
// tells them apart.
std::map<std::string, InterfaceData> GetInterfaces() {
  auto out = captureIfConfig();
  if (!out) {
    LOG_ERRORF("Failed to parse ifconfig: {}", out.error());
    return {};
  }
  return parseInterfaces(*out);
}

std::map<std::string, RouteEntryData> GetRoutes() {
  auto out = captureRouteTable();
  if (!out) {
    LOG_ERRORF("Failed to parse route: {}", out.error());
    return {};
  }
  return parseRoutes(*out);
}

// The list holds an AF_PACKET entry for a link and separate AF_INET entries for its addresses, so
// the whole list is walked and the result put together from several entries.
Result<NetworkInterface> GetNetworkInterfaceByName(const std::string& name) {
  // One listing gives the link (flags, hardware address) and the addresses.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(SysError("getifaddrs", errno));

  NetworkInterface iface;
  bool found = false;
  // For a name that starts with "lo" the flags are still filled in, but its addresses are left
  // out.
  const bool loopback_name = name.starts_with("lo");
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may give entries with no address, so the pointer is tested before its family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET && name == a->ifa_name) {
      found = true;
      const unsigned flags = a->ifa_flags;
      iface.Up = flags & IFF_UP;
      iface.Broadcast = flags & IFF_BROADCAST;
      iface.Loopback = flags & IFF_LOOPBACK;
      iface.Pointtopoint = flags & IFF_POINTOPOINT;
      iface.Multicast = flags & IFF_MULTICAST;
      iface.MacAddress = HardwareAddress(*reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
    } else if (a->ifa_addr->sa_family == AF_INET && !loopback_name && BelongsTo(a->ifa_name, name)) {
      iface.IpAddresses.push_back(Ipv4Network(*reinterpret_cast<const sockaddr_in*>(a->ifa_addr),
                                              reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)));
    }
  }
  ::freeifaddrs(list);
  // Tested after the list is freed, so both outcomes release it. Only the link entry sets `found`;
  // address entries alone are not enough.
  if (!found) return Fail("no such network interface");
  iface.Name = name;
  return iface;
}

}  // namespace agent::sys
