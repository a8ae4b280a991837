/*
 * Handles incoming requests: it runs permitted remote commands, sets the clock, applies activation
 * changes and passes firmware upgrades on. Each handler checks the request's data itself and,
 * apart from the firmware one, sends exactly one reply through send_, also when the work failed.
 * Programs are started from an argument list without a shell. The cloud-connect hook is shared
 * state under hook_lock_; it is called during a deactivation, from inside the configuration
 * service.
 */
#include "svc/handlers.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "svc/request_data.hpp"

namespace agent::svc {

using nlohmann::json;

namespace {

// The programs a remote command may name, by list.
constexpr std::array<std::string_view, 1> permanentCommands = {"ping"};
// With this list and the next one empty, "ping" is the only program getCommandType accepts. A name
// added to either becomes runnable only while the matching setting reads "true".
constexpr std::array<std::string_view, 0> roCommands = {};
constexpr std::array<std::string_view, 0> rwCommands = {};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view name) {
  // Compares the whole name, with case: "/bin/ping" and "Ping" are not "ping".
  return std::ranges::find(list, name) != list.end();
}

// A remote-command setting of the agent info; not "true" when it cannot be read.
bool SettingIsTrue(const info::InfoPort& port, std::string_view name) {
  // Read afresh at each call, so a changed setting applies from the next command on. Only the
  // exact text "true" enables; a failed read, a missing map or a missing name all count as off.
  info::AgentFileInfo info;
  if (!port.Read(info) || !info.RemoteCommands) return false;
  auto it = info.RemoteCommands->find(std::string(name));
  return it != info.RemoteCommands->end() && it->second == "true";
}

// A program argument ends at its first NUL: a text holding one would reach the program cut short.
bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// All or nothing: one element that is no string, or that holds a NUL, rejects the whole command,
// so ["ping", 3] gives no value. A returned list has at least one element, which lets
// HandleExecuteCommand call front() without a check.
std::optional<std::vector<std::string>> parseCommandString(const std::optional<json>& data) {
  if (!data || !data->is_object()) return std::nullopt;
  auto cmd = data->find("cmd");
  if (cmd == data->end() || !cmd->is_array() || cmd->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *cmd) {
    if (!element.is_string() || HoldsNul(element.get_ref<const std::string&>())) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Only the first element decides the type. The lists are searched in order, so a name in more than
// one takes the type of the first.
CommandType getCommandType(const std::vector<std::string>& cmd) {
  if (cmd.empty()) return CommandType::NoCommand;
  const std::string_view name = cmd.front();
  if (Contains(permanentCommands, name)) return CommandType::PermanentCommand;
  if (Contains(roCommands, name)) return CommandType::ROCommand;
  if (Contains(rwCommands, name)) return CommandType::RWCommand;
  return CommandType::NoCommand;
}

bool isRemoteCommandEnabled(const std::vector<std::string>& cmd, const info::InfoPort& info) {
  switch (getCommandType(cmd)) {
    case CommandType::PermanentCommand:
      return true;
    case CommandType::ROCommand:
      return SettingIsTrue(info, "roCommandsEnabled");
    case CommandType::RWCommand:
      return SettingIsTrue(info, "rwCommandsEnabled");
    case CommandType::NoCommand:
      break;
  }
  return false;
}

Handlers::Handlers(ConfigService& config, sys::System& system, info::InfoPort& info, util::Chan<msg::Record> send,
                   HandlerOptions options)
    : config_(config), system_(system), info_(info), send_(std::move(send)), options_(std::move(options)) {}

// Replaces the hook set before; an empty one means that a deactivation calls nothing.
void Handlers::SetCloudConnectHook(CloudConnectHook hook) {
  std::lock_guard lock(hook_lock_);
  verify_cloud_connect_ = std::move(hook);
}

void Handlers::HandleExecuteCommand(const msg::Message& req) {
  const std::string shown = msg::DataForLog(req.Data);
  LOG_INFOF("Handle remote command {}", shown);
  LOG_NOTICEF("WSSCONN:Handle remote command {}", shown);
  const auto reply = [&](bool failed, std::string out, std::string err) {
    json data{{"stdout", std::move(out)}, {"stderr", std::move(err)}};
    SendMessage(send_, failed ? msg::NewError(req, msg::MessageType::ExecuteRemoteCommandResponse, std::move(data))
                : msg::NewResponse(req, msg::MessageType::ExecuteRemoteCommandResponse, std::move(data)));
  };

  auto cmd = parseCommandString(req.Data);
  if (!cmd) {
    LOG_ERROR("Failed to parse remote command");
    reply(true, "", "Failed to parse remote command");
    return;
  }
  if (!isRemoteCommandEnabled(*cmd, info_)) {
    const std::string text = fmt::format("Remote command execution is not allowed: {}", ListText(*cmd));
    LOG_WARNING(text);
    reply(true, "", text);
    return;
  }

  // execCmd: the program directly, without a shell; its standard error is not returned.
  platform::Command command{.argv = *cmd, .timeout = options_.command_timeout};
  // A bare name is looked up on the search path; one with a slash is taken as the path itself.
  command.search_path = cmd->front().find('/') == std::string::npos;
  platform::Finished done = platform::Run(command);
  const std::string err = done.status ? std::string() : done.status.error().text();
  LOG_DEBUGF("Remote command {} executed successfully: {}, {}", ListText(*cmd), done.out, err);
  // From here on the answer is a normal response even if the run failed: "stderr" then carries the
  // error text of the run and is empty after success. The output is moved away here, so the log
  // line has to come first.
  reply(false, std::move(done.out), err);
}

void Handlers::HandleSetTime(const msg::Message& req) {
  LOG_INFOF("Handle SetTime command {}", msg::DataForLog(req.Data));
  // Collects every failure in one Result, so that a single place below logs it and sends the error
  // reply.
  const auto setTime = [&]() -> Result<void> {
    auto date = StringMember(req, "date");
    if (!date || HoldsNul(*date)) return Fail("invalid date format");
    auto time = StringMember(req, "time");
    if (!time || HoldsNul(*time)) return Fail("invalid time format");
    const std::string when = *date + " " + *time;
    LOG_DEBUGF("Setting the date to {}", when);
    // env sets TZ for this one program, so the text is read as UTC whatever the device's time
    // zone. Date and time travel as one argument with a space between them.
    platform::Command command{.argv = {"env", "TZ=UTC", "date", "-s", when},
                              .search_path = true,
                              .timeout = options_.tool_timeout};
    // In simulation mode the date that env runs is the simulated device's, never the machine's.
    if (!paths::Sysroot().empty()) command.env = platform::EnvironWith("PATH", paths::Resolve(paths::kUsrBin));
    platform::Finished done = platform::Run(command);
    if (!done.status) return done.status;
    LOG_DEBUGF("Set date was successful: {}", ListText(command.argv));
    return {};
  };
  if (auto set = setTime(); !set) {
    const std::string text = fmt::format("Failed to set the time: {}", set.error());
    LOG_ERROR(text);
    SendMessage(send_, msg::NewError(req, msg::MessageType::SetTimeResponse, json{{"message", text}}));
    return;
  }
  SendMessage(send_, msg::NewResponse(req, msg::MessageType::SetTimeResponse, std::nullopt));
}

void Handlers::HandleKeyMessage(const msg::Message& req) {
  auto key = StringMember(req, "activationKey");
  // Has to come before the request is turned into text for the log, so that the key is already
  // known as a secret when those lines are written.
  if (key) log::SetSecret("activationKey", *key);
  const std::string shown = msg::ForLog(req);
  LOG_DEBUG("Request received is: ", shown);
  LOG_NOTICE("WSSCONN:Request received is: ", shown);

  auto state = StringMember(req, "activationState");
  if (!key || !state) {
    LOG_ERROR("Failed to retreive key and activation status");
  } else if (*state != "NOT_ACTIVATED" || !key->empty() || deactivate()) {
    // Reached unless a deactivation failed. Only "NOT_ACTIVATED" with an empty key calls
    // deactivate; if that returns false, neither the activation queue nor the activation info is
    // touched. "NOT_ACTIVATED" with a key goes straight on to the update.
    if (*state == "ACTIVATED") {
      // The activation queue holds one value, so the send that follows can wait here until an
      // earlier one has been taken or the configuration service stops.
      LOG_NOTICE("Agent is activated triggering stats message");
      (void)config_.GetActivationInfo().send(true);
    }
    const info::InfoMap details{{"key", *key}, {"status", *state}};
    // Only the log line masks the key; details carries it in full to the update that follows.
    LOG_DEBUG("Adding Activation Info as: ", json{{"key", log::kMasked}, {"status", *state}});
    info_.UpdateActivationInfo(details);
  }
  // Also after the failures logged above: the service is told the request arrived.
  SendMessage(send_, msg::NewResponse(req, msg::MessageType::SetActivationResponse, std::nullopt));
}

bool Handlers::deactivate() {
  LOG_NOTICE("Received deactivation from Cloud update the info into the config file");
  // The callback runs with the configuration write lock held, so the hook must not call anything
  // that takes this lock, or it would wait for itself. It runs only if the store was changed.
  return config_.DisableCloudManaged([this] {
    CloudConnectHook hook;
    {
      std::lock_guard lock(hook_lock_);
      // Copied under the lock and called after its release, so a slow hook does not block
      // SetCloudConnectHook, and a hook replaced meanwhile stays valid until its call ends.
      hook = verify_cloud_connect_;
    }
    if (hook) (void)hook();
  });
}

void Handlers::HandleGetLogs(const msg::Message& req) {
  LOG_INFO("Handle getLogs failed - not yet implemented");
  SendMessage(send_, msg::NewError(req, msg::MessageType::GetLogsResponse,
                     json{{"err", "GetLogs operation is not supported in this version"}}));
}

// Keeps the calling thread busy for the whole download; the progress messages are the only answer
// to this request.
void Handlers::HandleFirmwareUpgradeRequest(const msg::Message& req) {
  HandleFirmwareUpgrade(send_, system_, req, options_.firmware);
}

}  // namespace agent::svc
