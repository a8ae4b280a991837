// The pieces of the request handlers that stand on their own: the remote-command permissions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "info/info.hpp"

namespace agent::svc {

enum class CommandType { ROCommand = 0, RWCommand = 1, PermanentCommand = 2, NoCommand = 3 };

// parseCommandString: "cmd" of the request data as a non-empty list of strings; none otherwise,
// also when a string holds a NUL (the program would get it cut short).
std::optional<std::vector<std::string>> parseCommandString(const std::optional<nlohmann::json>& data);

// getCommandType: the list the program name (exactly, case included) belongs to.
CommandType getCommandType(const std::vector<std::string>& cmd);

// isRemoteCommandEnabled: whether the command may run, after its list and the remote-command
// settings of the agent info read through `info` ("roCommandsEnabled", "rwCommandsEnabled",
// exactly "true").
bool isRemoteCommandEnabled(const std::vector<std::string>& cmd, const info::InfoPort& info);

}  // namespace agent::svc
