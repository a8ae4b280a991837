/*
 * Turns three outside sources, the shared binary record, a crash count file and the usage tool's
 * output, into typed values. The parse functions work on bytes or text already in memory and
 * report bad input to their caller; the Get functions do the reading, log what fails and put zeros
 * or empty text in its place, so their callers never see an error. GetCellData joins the record
 * with the tool's output through MakeCellData. Nothing is kept between calls.
 */
#include "stats/device_stats.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "log/log.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/strings.hpp"
#include "sys/exec.hpp"

namespace agent::stats {
namespace {

// Little-endian reader over the record's bytes; the caller has checked the length.
class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> b) : b_(b) {}
  int32_t I32() {
    uint32_t v = 0;
    // Builds the value from the highest byte down: the bytes 01 02 00 00 give 0x0201, 513. The
    // shifting is done unsigned, so that a set top bit is no special case before the final cast.
    for (int i = 3; i >= 0; --i) v = (v << 8) | b_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return static_cast<int32_t>(v);
  }
  uint8_t U8() { return b_[pos_++]; }
  // N comes from the destination array, so the array sizes in the header are the record's layout:
  // changing one moves every field read after it.
  template <size_t N>
  void Take(std::array<char, N>& out) {
    std::memcpy(out.data(), b_.data() + pos_, N);
    pos_ += N;
  }
  template <size_t N>
  void Take(std::array<uint8_t, N>& out) {
    std::memcpy(out.data(), b_.data() + pos_, N);
    pos_ += N;
  }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace

Result<int64_t> ParseDecimal(std::string_view text, std::string_view func) {
  int64_t value = 0;
  std::string_view digits = text;
  // from_chars accepts a leading minus but no plus, so one plus is taken off here: "+5" is parsed
  // as "5".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Without the second test "+-5" would pass as -5, since the plus is already gone. Reading
  // text.front() is valid there because digits that are not empty come from a text that is not
  // empty.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) ec = std::errc::invalid_argument;
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("{}: parsing \"{}\": value out of range", func, text));
  }
  // from_chars stops at the first character it cannot use, so the end must be reached as well:
  // "12x" yields 12 with one character left and is refused.
  if (ec != std::errc() || ptr != end) return Fail(fmt::format("{}: parsing \"{}\": invalid syntax", func, text));
  return value;
}

std::string TrimNul(std::span<const char> field) {
  std::string_view s(field.data(), field.size());
  // The range runs from the first to the last character that is not NUL. For NUL, a, b, NUL, c,
  // NUL that is positions 1 to 4, four characters with the inner NUL kept.
  const auto begin = s.find_first_not_of('\0');
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of('\0') - begin + 1));
}

Result<ZelSharedStat> parseShmData(std::span<const uint8_t> bytes) {
  // This one test covers every read below, none of which checks bounds: 44 bytes of counters and
  // network states, 102 of text, 2 reserved, 16 of version, 52 of link data and 5 single bytes
  // make 221.
  if (bytes.size() < kSharedStatSize) {
    return Fail(fmt::format("short statistics area: {} of {} bytes", bytes.size(), kSharedStatSize));
  }
  Bytes in(bytes);
  ZelSharedStat s;
  auto& e = s.EncapStats;
  // The order of this list is the order in the record; swapping two entries would swap their
  // values without any error.
  for (int32_t* f : {&e.DroppedSerialMsgs, &e.DroppedSerialBytes, &e.IPmessagesTx, &e.IPBytesTx, &e.SPBytesRx,
                     &e.ModbusCRCerr, &e.SPBytesTx, &e.IPMsgsRx, &e.DroppedIPMsgs}) {
    *f = in.I32();
  }
  s.NetworkStats.WanStatus = in.I32();
  s.NetworkStats.VpnStatus = in.I32();
  in.Take(s.DeviceStats.RadioFwVer);
  in.Take(s.DeviceStats.PhoneNo);
  in.Take(s.DeviceStats.ImeiNo);
  in.Take(s.DeviceStats.FirmwareCarrier);
  in.Take(s.DeviceStats.SerialNoKTX);
  // Has to be read although nothing uses it: it moves the position from 146 to 148, where the
  // version numbers begin.
  in.Take(s.Reserved);
  s.FirmwareStats.Major = in.I32();
  s.FirmwareStats.Minor = in.I32();
  s.FirmwareStats.Build = in.I32();
  s.FirmwareStats.Type = in.I32();
  s.CellularStats.SignalLevel = in.I32();
  in.Take(s.CellularStats.ConnType);
  in.Take(s.CellularStats.NetworkName);
  s.SystemStats.ServSts = in.U8();
  s.SystemStats.DomainServ = in.U8();
  s.SystemStats.RoamSts = in.U8();
  s.SystemStats.ServMode = in.U8();
  s.SystemStats.SimSts = in.U8();
  return s;
}

// Every failure gives the same zero record, so a caller cannot tell it from a record that really
// holds zeros; only the log differs.
ZelSharedStat GetDeviceStats() {
  const std::string path = paths::Resolve(paths::kSerEncapStat);
  // Read-only: the agent never writes the area. A missing file is created empty, as the
  // producers expect it to exist. The record is copied out with pread, never mapped: a producer
  // may cut the file short and rewrite it at any moment, which gives a short read here (the zero
  // record) where a mapped page past the new end would kill the agent.
  auto file = platform::OpenInputFile(path, 0644);
  if (!file) {
    LOG_ERRORF("Could not access file {}: {}", path, file.error());
    return {};
  }
  auto bytes = platform::ReadAt(*file, 0, kSharedStatSize);
  if (!bytes) {
    LOG_ERRORF("Could not read file {}: {}", path, bytes.error());
    return {};
  }
  // A file cut short arrives here with fewer bytes and is refused by the length check. The decoded
  // record holds copies, so it does not depend on this buffer.
  auto parsed = parseShmData(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!parsed) {
    LOG_ERRORF("Could not parse data: {}", parsed.error());
    return {};
  }
  return *parsed;
}

Result<int64_t> parseRadioCrashCount(std::string_view content) {
  if (content.size() > kMaxCrashCountFile) {
    return Fail(fmt::format("Malformed stats file: {} bytes, more than {}", content.size(), kMaxCrashCountFile));
  }
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  int64_t first = 0;
  size_t words = 0;
  size_t pos = 0;
  while ((pos = content.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    // The last word may have no space after it; find_first_of then gives npos, which min turns
    // into the content's length.
    const size_t end = std::min(content.find_first_of(kSpace, pos), content.size());
    auto value = ParseDecimal(content.substr(pos, end - pos), "strconv.Atoi");
    // Later words are parsed too, before they are counted: "3 x" reports the bad word, while "3 4"
    // fails on the count below.
    if (!value) return Fail(fmt::format("Malformed stats file: {}", value.error()));
    if (words++ == 0) first = *value;
    pos = end;
  }
  if (words > 1) return Fail("Malformed stats file");
  return first;
}

std::string parseFaultReason(std::string_view head) {
  // Without a newline find gives npos, and min leaves the size limit. The cut comes before the
  // trimming, so blanks at the start count towards the limit.
  head = head.substr(0, std::min(head.find('\n'), kMaxFaultReason));
  return std::string(platform::TrimSpace(head));
}

int64_t getRadioCrashCount(const std::string& file) {
  auto content = platform::ReadFile(file, kMaxCrashCountFile);
  if (!content) {
    LOG_ERRORF("Unable to load file: {}", file);
    LOG_DEBUG(content.error());
    return 0;
  }
  auto count = parseRadioCrashCount(*content);
  if (!count) {
    LOG_DEBUG(count.error().text());
    return 0;
  }
  return *count;
}

DebugInfo GetDebugInfo() { return {getRadioCrashCount(paths::Resolve(paths::kRadioCrashCount))}; }

std::optional<LinkDetails> parseLinkDetails(std::string_view output, int64_t now) {
  if (output.size() > kMaxUsageOutput) return std::nullopt;
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t nl = output.find('\n', start);
    pieces.push_back(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Stops at the ninth piece, so later lines are ignored. Eight lines that end in a newline
    // still make nine pieces, the last one empty and so read as 0.
    if (nl == std::string_view::npos || pieces.size() == 9) break;
    start = nl + 1;
  }
  if (pieces.size() < 9) return std::nullopt;
  int64_t v[9];
  // A bad line becomes 0 without moving the others. The whole line must be a number: a trailing
  // blank or carriage return makes it 0 too.
  for (size_t i = 0; i < 9; ++i) v[i] = ParseDecimal(pieces[i], "strconv.ParseInt").value_or(0);
  return LinkDetails{.LastUpdate = v[0],
                     .PreviousUsage = v[1],
                     .CurrentUsage = v[2],
                     .SinceConnectedRX = v[3],
                     .SinceConnectedTX = v[4],
                     .TodayUsage = v[5],
                     .YesterdayUsage = v[6],
                     .LinkTime = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(v[7])),
                     .DisconnectCount = v[8]};
}

CellData MakeCellData(const ZelSharedStat& stat, const std::optional<LinkDetails>& details) {
  CellData c;
  c.SignalLevel = stat.CellularStats.SignalLevel;
  c.NetworkName = TrimNul(stat.CellularStats.NetworkName);
  c.NetworkType = TrimNul(stat.CellularStats.ConnType);
  // Without details the usage fields keep their zeros, while signal and names are still filled in
  // from the record.
  if (details) {
    c.LinkTime = details->LinkTime;
    c.CurrentUsage = details->CurrentUsage;
    c.PreviousUsage = details->PreviousUsage;
    c.DisconnectCount = details->DisconnectCount;
    c.LastUpdate = details->LastUpdate;
    c.TodayUsage = details->TodayUsage;
    c.YesterdayUsage = details->YesterdayUsage;
    c.SinceConnectedRX = details->SinceConnectedRX;
    c.SinceConnectedTX = details->SinceConnectedTX;
  }
  return c;
}

namespace {

// getLinkDetails: the usage tool's "read" output.
std::optional<LinkDetails> getLinkDetails() {
  LOG_DEBUG("came in getlink ");
  auto out = sys::ExecuteCmd(paths::Resolve(paths::kUsageModify), {"read"});
  if (!out) {
    LOG_ERROR("Unable to get the Link details");
    return std::nullopt;
  }
  // Wall clock time, since the tool's start time is compared with it as seconds since 1970; a
  // steady clock has no such origin.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return parseLinkDetails(*out, now);
}

}  // namespace

// The record and the usage values are read one after the other, so they need not describe the same
// moment. Either half can fail and leave the other intact.
CellData GetCellData() {
  const ZelSharedStat stat = GetDeviceStats();
  return MakeCellData(stat, getLinkDetails());
}

}  // namespace agent::stats
