// The radio crash count file.
#include "fuzz.hpp"
#include "stats/device_stats.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)stats::parseRadioCrashCount(fuzz::Text(data, size));
  return 0;
}
