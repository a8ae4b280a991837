// The output of "ifconfig".
#include "fuzz.hpp"
#include "sys/net.hpp"

using namespace agent;

// Feeds the raw input to parseInterfaces and discards whatever it returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sys::parseInterfaces(fuzz::Text(data, size));
  return 0;
}
