// An element list from the VPN bridge, then shown as log lines show it.
#include "fuzz.hpp"
#include "vpn/wire.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto response = vpn::DeserializeData(fuzz::Text(data, size));
  if (response) (void)vpn::ToText(*response);
  return 0;
}
