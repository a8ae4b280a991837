// A response of the VPN bridge's login exchanges (read by the HTTP parser), arriving in chunks of
// any size.
#include "fuzz.hpp"
#include "vpn/wire.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Chunks chunks(data, size);
  vpn::HttpResponse response;
  auto received = vpn::ReceiveMessage(
      [&]() -> Result<std::optional<std::string>> {
        auto chunk = chunks.Next();
        if (!chunk) return std::optional<std::string>();
        return std::optional<std::string>(std::string(*chunk));
      },
      response);
  if (received && response.body) (void)vpn::ToText(*response.body);
  return 0;
}
