// The configuration service (config): the one implementation of Config. It keeps the cache of the
// store's configuration, answers "GetConfiguration" and "SetConfiguration", reports changes made
// on the device with "UpdateConfigurationNotify", and carries the request handlers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cfg/config_file.hpp"
#include "info/info.hpp"
#include "platform/lazy_task.hpp"
#include "svc/config.hpp"
#include "svc/reload.hpp"
#include "sys/system.hpp"

namespace agent::svc {

struct ConfigOptions {
  // Sent as "agentVersion" with every configuration.
  std::string agent_version;
  // Deadlines: the password script, the configuration tool's "set" and "writetofile", the date
  // command; each program of a reload; a remote command; the firmware download.
  std::chrono::milliseconds tool_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds reload_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds command_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
  // Where firmware images are downloaded; empty: the agent's working directory.
  std::string download_dir;
};

// The cloud-connect hook (VerifyCloudConnect) that the deactivation path calls.
using CloudConnectHook = std::function<Result<void>()>;

class ConfigService final : public Config {
 public:
  // The activation handler publishes through `info`, and the remote-command handler reads its
  // permissions there.
  ConfigService(cfg::ConfigFile& store, sys::System& system, util::Chan<msg::Record> send, info::InfoPort& info,
                ConfigOptions options);
  ~ConfigService() override;
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  Result<void> Start() override;
  void Get(const msg::Message& req) override;
  void Set(const msg::Message& req) override;
  Result<std::string> GetValue(const std::string& name, const std::string& key) override;
  uint64_t AddHandler(ConfigModifiedCallback cbk) override;
  void RemoveHandler(uint64_t id) override;
  util::Chan<bool> GetActivationInfo() override;
  void SetGPSState(double lat, double lon, std::chrono::system_clock::time_point date) override;

  void HandleExecuteCommand(const msg::Message& req) override;
  void HandleSetTime(const msg::Message& req) override;
  void HandleKeyMessage(const msg::Message& req) override;
  void HandleGetLogs(const msg::Message& req) override;
  void HandleFirmwareUpgradeRequest(const msg::Message& req) override;

  // Makes the current web password known to the log's secrets, plain and in the Base64 form the
  // service exchanges, so that no log line shows it before a request has decrypted it. Start-up
  // calls it right after Start.
  void RegisterPasswordSecret();

  // Installed once the cloud-connect switch exists.
  void SetCloudConnectHook(CloudConnectHook hook);

  // Ends the service's own work: a sender waiting on the activation queue is released and a
  // running change report is waited for (the send channel must be closed or drained by then).
  void Stop();

  // Internal operations, public for the tests.
  nlohmann::json convertConfig(const cfg::ConfigMap& configData) const;
  cfg::ConfigMap diff(const cfg::ConfigMap& configData) const;      // cache held by the caller
  ChangeSet changedKeys(const cfg::ConfigMap& configData) const;    // cache held by the caller
  void sendConfigUpdate();
  Result<void> updateRuntimeConfig(const std::string& key, const std::string& value);
  Result<void> saveRuntimeConfig();

 private:
  void send(msg::Message message);
  void onStoreEvent(cfg::FileEventType event);
  void callHandlers();
  Result<void> setLocked(const msg::Message& req);
  bool deactivate();  // the deactivation path; false after a logged failure
  Result<void> writeStore(const cfg::ConfigMap& data);

  cfg::ConfigFile& store_;
  sys::System& system_;
  const util::Chan<msg::Record> send_;
  info::InfoPort& info_;
  const ConfigOptions options_;
  const Reloader reloader_;

  std::shared_mutex rw_mutex_;  // guards config_data_ and serialises the store's users
  cfg::ConfigMap config_data_;
  bool watching_ = false;       // Start has started the store's watch

  const util::Chan<bool> activation_info_{1};

  std::mutex event_handlers_lock_;
  std::map<uint64_t, ConfigModifiedCallback> event_handlers_;
  uint64_t event_handler_id_ = 0;

  std::mutex hook_lock_;
  CloudConnectHook verify_cloud_connect_;

  // Change reports, one at a time on a task that runs while one is asked for; reports asked for
  // while one runs make one more.
  platform::LazyTask notifier_{"cfgnotify", [this] { sendConfigUpdate(); }};
};

// NewConfig: the service over the store, the device handle, the send channel and the agent info.
std::unique_ptr<ConfigService> NewConfig(cfg::ConfigFile& store, sys::System& system, util::Chan<msg::Record> send,
                                         info::InfoPort& info, ConfigOptions options);

}  // namespace agent::svc
