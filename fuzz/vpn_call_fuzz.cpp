// The answer to a framed call of the VPN admin session, arriving in chunks of any size, read by
// the call itself and checked as the session checks the results of its list calls.
#include "fuzz.hpp"
#include "vpn/admin.hpp"

using namespace agent;

namespace {

// Writes go nowhere; reads give the input's chunks, at most `max` bytes at a time.
class InputStream final : public vpn::ByteStream {
 public:
  InputStream(const uint8_t* data, size_t size) : chunks_(data, size) {}
  Result<void> Write(std::string_view, vpn::Clock::time_point) override { return {}; }
  Result<std::optional<std::string>> Read(size_t max, vpn::Clock::time_point) override {
    if (pending_.empty()) {
      auto chunk = chunks_.Next();
      if (!chunk) return std::optional<std::string>();
      pending_ = *chunk;
    }
    const std::string_view piece = pending_.substr(0, max);
    pending_.remove_prefix(piece.size());
    return std::optional<std::string>(std::string(piece));
  }
  void Close() override {}

 private:
  fuzz::Chunks chunks_;
  std::string_view pending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputStream stream(data, size);
  const vpn::Request request = {{"function_name", std::vector<std::string>{"EnumLink"}}};
  auto response = vpn::QuerySoftEther(stream, request, vpn::Clock::time_point::max());
  if (!response) return 0;
  (void)vpn::ParseFlush(*response);
  (void)vpn::ParseEnumLink(*response);
  (void)vpn::ParseEnumListener(*response);
  (void)vpn::ParseEnumLocalBridge(*response);
  return 0;
}
