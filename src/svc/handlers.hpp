// The request handlers that act on the device (svc::Handlers): "ExecuteRemoteCommand" runs one
// permitted command, "SetTime" sets the clock, "SetActivation" records the activation and, on a
// deactivation, switches the device out of cloud management, "GetLogs" is refused and
// "UpdateFirmware" goes to the firmware upgrade. They share the configuration service's send
// channel, and the deactivation its store and lock; the dispatcher calls each on a worker.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "info/info.hpp"
#include "msg/message.hpp"
#include "platform/error.hpp"
#include "svc/config_service.hpp"
#include "svc/firmware.hpp"
#include "sys/system.hpp"
#include "util/chan.hpp"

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

struct HandlerOptions {
  // Deadlines of the date command and of a remote command.
  std::chrono::milliseconds tool_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds command_timeout = std::chrono::seconds(60);
  FirmwareOptions firmware;
};

// The cloud-connect hook (VerifyCloudConnect) that the deactivation path calls.
using CloudConnectHook = std::function<Result<void>()>;

class Handlers {
 public:
  // `config`, `system` and `info` must outlive the handlers.
  Handlers(ConfigService& config, sys::System& system, info::InfoPort& info, util::Chan<msg::Record> send,
           HandlerOptions options);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  void HandleExecuteCommand(const msg::Message& req);
  void HandleSetTime(const msg::Message& req);
  void HandleKeyMessage(const msg::Message& req);
  void HandleGetLogs(const msg::Message& req);
  void HandleFirmwareUpgradeRequest(const msg::Message& req);

  // Installed once the cloud-connect switch exists.
  void SetCloudConnectHook(CloudConnectHook hook);

 private:
  bool deactivate();  // the deactivation path; false after a logged failure

  ConfigService& config_;
  sys::System& system_;
  info::InfoPort& info_;
  const util::Chan<msg::Record> send_;
  const HandlerOptions options_;

  std::mutex hook_lock_;
  CloudConnectHook verify_cloud_connect_;
};

}  // namespace agent::svc
