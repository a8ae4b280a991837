/*
 * Runs one program to its end through the platform runner and hands back its standard output. A
 * failed run is logged and returned as its error.
 */
#include "sys/exec.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "platform/process.hpp"

namespace agent::sys {

Result<std::string> ExecuteCmd(const std::string& c, const std::vector<std::string>& arg, bool secret) {
  if (secret) {
    LOG_DEBUGF("Executing command {}", c);
  } else {
    // The replace handler matters: without it, dump throws on an argument that is not valid UTF-8.
    LOG_DEBUGF("Executing command {}: {}",
               c, nlohmann::json(arg).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  platform::Command cmd;
  cmd.argv.reserve(arg.size() + 1);
  cmd.argv.push_back(c);
  cmd.argv.insert(cmd.argv.end(), arg.begin(), arg.end());
  // Example: "ifconfig" is searched on PATH, "/sbin/ifconfig" is run as given.
  cmd.search_path = c.find('/') == std::string::npos;
  cmd.secret_args = secret;  // the default deadline of device tools applies

  platform::Finished done = platform::Run(cmd);
  if (!done.status) {
    LOG_ERRORF("Failed to execute command {}: {}", c, done.status.error());
    return Fail(done.status.error());
  }
  if (!secret) {
    LOG_DEBUGF("command stdout: {}", done.out);
    LOG_DEBUGF("command stderr: {}", done.err);
  }
  return std::move(done.out);
}

}  // namespace agent::sys
