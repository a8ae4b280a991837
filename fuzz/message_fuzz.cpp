// A frame from the management service, read as the link reads it, then shown in the log and
// written back as the agent writes its records: what was read must read back the same.
#include <cstdlib>

#include "fuzz.hpp"
#include "msg/message.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = msg::ParseMessage(fuzz::Text(data, size));
  if (!m) return 0;
  (void)msg::ForLog(msg::Record(*m));
  const std::string wire = msg::ToJson(*m);
  if (wire.size() > msg::kMaxMessageSize) return 0;
  auto again = msg::ParseMessage(wire);
  if (!again) std::abort();
  if (again->RequestId != m->RequestId || again->DeviceId != m->DeviceId || again->Type != m->Type ||
      again->Class != m->Class || again->State != m->State || again->Partial != m->Partial ||
      again->Data != m->Data) {
    std::abort();
  }
  return 0;
}
