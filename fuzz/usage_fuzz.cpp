// The usage tool's "read" output, turned into the cellular summary.
#include "fuzz.hpp"
#include "stats/device_stats.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kNow = 1'760'000'000;
  const auto details = stats::parseLinkDetails(fuzz::Text(data, size), kNow);
  (void)stats::MakeCellData(stats::ZelSharedStat{}, details);
  return 0;
}
