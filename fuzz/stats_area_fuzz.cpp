// The shared statistics area record, turned into the cellular summary.
#include <span>

#include "fuzz.hpp"
#include "stats/device_stats.hpp"

using namespace agent;

// Parses the raw bytes as one record and, when that succeeds, builds the cellular data without
// link details.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stat = stats::parseShmData(std::span(data, size));
  if (!stat) return 0;
  (void)stats::MakeCellData(*stat, std::nullopt);
  // Spans give the four fields one type, so a single loop trims them.
  for (const auto& field : {std::span<const char>(stat->DeviceStats.RadioFwVer), std::span<const char>(stat->DeviceStats.PhoneNo),
                            std::span<const char>(stat->DeviceStats.ImeiNo), std::span<const char>(stat->DeviceStats.SerialNoKTX)}) {
    (void)stats::TrimNul(field);
  }
  return 0;
}
