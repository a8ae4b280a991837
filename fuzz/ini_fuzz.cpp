// The agent's settings file.
#include "agent/ini_file.hpp"
#include "fuzz.hpp"

using namespace agent;

// Runs ParseIni once over the whole input and ignores its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)core::ParseIni(fuzz::Text(data, size));
  return 0;
}
