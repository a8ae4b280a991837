// The configuration tool's "dump" and "dumpprivate" output (the first byte picks which), then the
// map as log lines show it. Written back one "section/key=value" a line, it reads back the same.
#include <cstdlib>

#include "cfg/config_file.hpp"
#include "msg/message.hpp"
#include "fuzz.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool private_text = data[0] & 1;
  auto map = cfg::ParseStoreText(fuzz::Text(data + 1, size - 1), private_text);
  if (!map) return 0;
  (void)msg::DataForLog(nlohmann::json(*map));
  std::string text;
  for (const auto& [section, keys] : *map) {
    for (const auto& [key, value] : keys) text += section + "/" + key + "=" + value + "\n";
  }
  auto again = cfg::ParseStoreText(text, private_text);
  if (!again || *again != *map) std::abort();
  return 0;
}
