// The agent settings file: opened at start-up, and created with its default content when it is
// missing or does not parse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/ini_file.hpp"
#include "platform/error.hpp"

namespace agent::core {

// What a new settings file holds: 28 bytes, no newline at the end.
inline constexpr std::string_view kDefaultSettings = "[Stats]\nStatsFrequency = 300";

// The reader of the settings file at path. A file that cannot be loaded is (re)written with the
// default content, readable and writable by everyone whatever the umask, and loaded again.
// The file is watched on `loop`. Error: "FAILED to add and read INI file err: <error>".
Result<std::shared_ptr<IniFile>> OpenSettingsFile(const std::string& path, platform::IoLoop& loop);

// The VPN bridge's administration password: key "AdminPassword" of section "VPN", empty when
// missing. It is a secret: never logged.
std::string VpnAdminPassword(const IniFile& settings);

}  // namespace agent::core
