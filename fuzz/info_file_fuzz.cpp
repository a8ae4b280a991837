// The agent info file as read at start-up and repaired; the repaired record, written as the file
// and read again, must come back the same.
#include <cstdlib>

#include "api/info_file.hpp"
#include "fuzz.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  api::AgentFileInfo info;
  (void)api::DecodeInfo(fuzz::Text(data, size), info);
  api::RepairInfo(info);
  (void)api::EncodeCompact(info);
  const std::string file = api::EncodeFile(info);
  api::AgentFileInfo again;
  if (file.size() > api::kMaxInfoFile) return 0;
  if (!api::DecodeInfo(file, again) || again != info) std::abort();
  return 0;
}
