// The device's shared statistics area, the radio crash count and the cellular summary.
//
// Other programs on the gateway publish serial-encapsulation counters, radio and SIM identity,
// firmware version and cellular link state in one small binary record (ZelSharedStat, 221 bytes,
// little-endian, no padding but two reserved bytes). The agent copies the record out of the file
// on every call, decodes it and never writes it. Cellular usage comes from the device's usage tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::stats {

inline constexpr size_t kSharedStatSize = 221;  // bytes of the record, the only ones read

struct SerEncapStat {
  int32_t DroppedSerialMsgs = 0;
  int32_t DroppedSerialBytes = 0;
  int32_t IPmessagesTx = 0;
  int32_t IPBytesTx = 0;
  int32_t SPBytesRx = 0;
  int32_t ModbusCRCerr = 0;
  int32_t SPBytesTx = 0;
  int32_t IPMsgsRx = 0;
  int32_t DroppedIPMsgs = 0;
  bool operator==(const SerEncapStat&) const = default;
};

struct NetworkStat {
  int32_t WanStatus = 0;
  int32_t VpnStatus = 0;
  bool operator==(const NetworkStat&) const = default;
};

// Text fields are fixed byte arrays padded with NUL; TrimNul turns them into strings.
struct DeviceStat {
  std::array<char, 24> RadioFwVer{};
  std::array<char, 18> PhoneNo{};
  std::array<char, 20> ImeiNo{};
  std::array<char, 20> FirmwareCarrier{};
  std::array<char, 20> SerialNoKTX{};
  bool operator==(const DeviceStat&) const = default;
};

struct FWVesion {
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Build = 0;
  int32_t Type = 0;
  bool operator==(const FWVesion&) const = default;
};

struct NetworkInfo {
  int32_t SignalLevel = 0;
  std::array<char, 16> ConnType{};
  std::array<char, 32> NetworkName{};
  bool operator==(const NetworkInfo&) const = default;
};

struct RadioSystemInfo {
  uint8_t ServSts = 0;
  uint8_t DomainServ = 0;
  uint8_t RoamSts = 0;
  uint8_t ServMode = 0;
  uint8_t SimSts = 0;
  bool operator==(const RadioSystemInfo&) const = default;
};

struct ZelSharedStat {
  SerEncapStat EncapStats;
  NetworkStat NetworkStats;
  DeviceStat DeviceStats;
  std::array<uint8_t, 2> Reserved{};  // not interpreted
  FWVesion FirmwareStats;
  NetworkInfo CellularStats;
  RadioSystemInfo SystemStats;
  bool operator==(const ZelSharedStat&) const = default;
};

// A base-10 signed 64-bit integer, the whole text (an optional sign, then digits); the error
// reads "<func>: parsing "<text>": invalid syntax" (or "value out of range").
Result<int64_t> ParseDecimal(std::string_view text, std::string_view func);

// The text of a fixed byte field with NUL characters trimmed from both ends (a field filled
// completely is taken whole; NULs inside the text stay).
std::string TrimNul(std::span<const char> field);

// Decodes the record from the first 221 bytes (later bytes are ignored). Fewer bytes are an
// error. A pure function of its input.
Result<ZelSharedStat> parseShmData(std::span<const uint8_t> bytes);

// The record of "/tmp/SerEncapStat", created empty (0644) when missing; the all-zero record when
// the file cannot be opened or read, is not a regular file, or is shorter than the record (each
// logged). Never writes the area.
ZelSharedStat GetDeviceStats();

// DebugInfo ("radioCrashCount").
struct DebugInfo {
  int64_t RadioCrashCount = 0;
};

// Largest crash count file that is decoded (it holds one number).
inline constexpr size_t kMaxCrashCountFile = 4096;

// The count in a crash count file's content: white-space-separated words, each a base-10
// integer; no word gives 0, one word gives that number. Two or more words, or a word that is not
// a number, give the error that is logged ("Malformed stats file..."); so does content longer
// than kMaxCrashCountFile. Pure.
Result<int64_t> parseRadioCrashCount(std::string_view content);

// Only the first line of the watchdog's fault file is read, and at most this many bytes of it.
inline constexpr size_t kMaxFaultReason = 4096;

// The reason in the first bytes of a fault file: its first line, cut at kMaxFaultReason bytes,
// without surrounding blanks. Pure.
std::string parseFaultReason(std::string_view head);

// The count of a crash count file; 0 when it cannot be read or is malformed (each logged).
int64_t getRadioCrashCount(const std::string& file);

// The debug record from "/vtrl/etc/RadioCrashCnt".
DebugInfo GetDebugInfo();

// The nine values of the usage tool's "read" output, with line 8 (the time the link came up)
// turned into the seconds the link has been up.
struct LinkDetails {
  int64_t LastUpdate = 0;
  int64_t PreviousUsage = 0;
  int64_t CurrentUsage = 0;
  int64_t SinceConnectedRX = 0;
  int64_t SinceConnectedTX = 0;
  int64_t TodayUsage = 0;
  int64_t YesterdayUsage = 0;
  int64_t LinkTime = 0;
  int64_t DisconnectCount = 0;
  bool operator==(const LinkDetails&) const = default;
};

// Longest usage tool output that is read (nine numbers, one a line).
inline constexpr size_t kMaxUsageOutput = 4096;

// Splits the output at every newline; fewer than nine pieces, or more than kMaxUsageOutput bytes,
// give nothing. Each of the first
// nine pieces is a base-10 signed 64-bit integer, a piece that is not giving 0; `now` is the
// current time in seconds since 1970. Pure.
std::optional<LinkDetails> parseLinkDetails(std::string_view output, int64_t now);

// CellData, the cellular summary ("cell" of every statistics message).
struct CellData {
  int32_t SignalLevel = 0;
  std::string NetworkName;
  std::string NetworkType;
  int64_t LinkTime = 0;
  int64_t CurrentUsage = 0;
  int64_t PreviousUsage = 0;
  int64_t DisconnectCount = 0;
  int64_t LastUpdate = 0;
  int64_t TodayUsage = 0;
  int64_t YesterdayUsage = 0;
  int64_t SinceConnectedRX = 0;
  int64_t SinceConnectedTX = 0;
};

template <class BasicJson>
void to_json(BasicJson& j, const CellData& c) {
  j = BasicJson::object();
  j["signalLevel"] = c.SignalLevel;
  j["networkName"] = c.NetworkName;
  j["networkType"] = c.NetworkType;
  j["linkTime"] = c.LinkTime;
  j["currentUsage"] = c.CurrentUsage;
  j["previousUsage"] = c.PreviousUsage;
  j["disconnectCount"] = c.DisconnectCount;
  j["lastUpdate"] = c.LastUpdate;
  j["todayUsage"] = c.TodayUsage;
  j["yesterdayUsage"] = c.YesterdayUsage;
  j["sinceConnectedRX"] = c.SinceConnectedRX;
  j["sinceConnectedTX"] = c.SinceConnectedTX;
}

template <class BasicJson>
void to_json(BasicJson& j, const DebugInfo& d) {
  j = BasicJson::object();
  j["radioCrashCount"] = d.RadioCrashCount;
}

// The cellular summary from a record and the link details (usage fields 0 without details).
CellData MakeCellData(const ZelSharedStat& stat, const std::optional<LinkDetails>& details);

// The cellular summary: the shared record and the usage tool's output.
CellData GetCellData();

}  // namespace agent::stats
