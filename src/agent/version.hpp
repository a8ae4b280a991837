// The build version record: fixed when the agent is built, shown by --version and logged at
// start-up. The version that the device reports to the service comes from its release file.
#pragma once

#include <string>

namespace agent::core {

struct VersionInfo {
  std::string Version;          // dotted version number, e.g. "1.10.30"
  std::string ProtocolVersion;  // left empty
  std::string BuildId;          // build number
  std::string VcsId;            // source branch and commit, "<branch>-<commit>"
  std::string BuildTime;        // "yyyymmdd.hh:mm:ss"
};

// The record of this build.
VersionInfo BuildVersion();

// Four lines, each ended by a newline: Version, BuildId, VcsId and BuildTime.
std::string String(const VersionInfo& info);

}  // namespace agent::core
