// A URL as the management URL, a stream endpoint or the local API's listening address.
#include "api/server.hpp"
#include "fuzz.hpp"
#include "platform/url.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto url = platform::ParseUrl(text)) {
    (void)platform::HostPort(*url);
    (void)platform::IsIpLiteral(url->host);
  }
  (void)api::ParseListenAddress(text);
  return 0;
}
