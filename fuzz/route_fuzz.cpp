// The output of "route -n".
#include "fuzz.hpp"
#include "sys/net.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sys::parseRoutes(fuzz::Text(data, size));
  return 0;
}
