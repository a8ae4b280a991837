// The watchdog's fault file, as far as it is read, turned into the fault report.
#include "fuzz.hpp"
#include "msg/message.hpp"
#include "stats/device_stats.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head = fuzz::Text(data, std::min(size, stats::kMaxFaultReason));
  nlohmann::json report = {{"timestamp", 0}, {"reason", stats::parseFaultReason(head)}};
  (void)msg::ToJson(msg::NewNotify("serial", msg::MessageType::FaultNotify, std::move(report)));
  return 0;
}
