// The agent info file as read at start-up and repaired; the repaired record, written as the file
// and read again, must come back the same.
#include <cstdlib>

#include "info/info.hpp"
#include "fuzz.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  info::AgentFileInfo info;
  (void)info::DecodeInfo(fuzz::Text(data, size), info);
  info::RepairInfo(info);
  (void)info::EncodeCompact(info);
  const std::string file = info::EncodeFile(info);
  info::AgentFileInfo again;
  if (file.size() > info::kMaxInfoFile) return 0;
  if (!info::DecodeInfo(file, again) || again != info) std::abort();
  return 0;
}
