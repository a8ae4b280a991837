#include "agent/version.hpp"

#include <fmt/format.h>

// The build stamp comes from the build system, on this file only, so that a new stamp rebuilds
// nothing else.
#ifndef AGENT_VERSION
#define AGENT_VERSION ""
#endif
#ifndef AGENT_BUILD_ID
#define AGENT_BUILD_ID ""
#endif
#ifndef AGENT_VCS_ID
#define AGENT_VCS_ID ""
#endif
#ifndef AGENT_BUILD_TIME
#define AGENT_BUILD_TIME ""
#endif

namespace agent::core {

VersionInfo BuildVersion() {
  return VersionInfo{
      .Version = AGENT_VERSION,
      .ProtocolVersion = "",
      .BuildId = AGENT_BUILD_ID,
      .VcsId = AGENT_VCS_ID,
      .BuildTime = AGENT_BUILD_TIME,
  };
}

std::string String(const VersionInfo& info) {
  return fmt::format("Version: {}\nBuildId: {}\nVcsId: {}\nBuildTime: {}\n", info.Version, info.BuildId, info.VcsId,
                     info.BuildTime);
}

}  // namespace agent::core
