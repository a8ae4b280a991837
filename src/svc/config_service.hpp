// The configuration service (config): the one implementation of Config. It keeps the cache of the
// store's configuration, answers "GetConfiguration" and "SetConfiguration", and reports changes
// made on the device with "UpdateConfigurationNotify".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cfg/config_file.hpp"
#include "platform/lazy_task.hpp"
#include "svc/config.hpp"
#include "svc/reload.hpp"
#include "svc/request_data.hpp"
#include "sys/system.hpp"

namespace agent::svc {

struct ConfigOptions {
  // Sent as "agentVersion" with every configuration.
  std::string agent_version;
  // Deadlines: the password script, the configuration tool's "set" and "writetofile"; each
  // program of a reload.
  std::chrono::milliseconds tool_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds reload_timeout = std::chrono::seconds(120);
};

class ConfigService final : public Config {
 public:
  ConfigService(cfg::ConfigFile& store, sys::System& system, util::Chan<msg::Record> send, ConfigOptions options);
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

  // Makes the current web password known to the log's secrets, plain and in the Base64 form the
  // service exchanges, so that no log line shows it before a request has decrypted it. Start-up
  // calls it right after Start.
  void RegisterPasswordSecret();

  // The store side of a deactivation: under the configuration write lock, "agent/cloudmanaged"
  // becomes "false" in the store (read afresh, written with the watch paused) and in the running
  // configuration, the watch runs again, and `then` runs with the lock still held. The cache is
  // left as it is. False after a failure, which is logged.
  bool DisableCloudManaged(const std::function<void()>& then);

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
  void send(msg::Message message) { SendMessage(send_, std::move(message)); }
  void onStoreEvent(cfg::FileEventType event);
  void callHandlers();
  Result<void> setLocked(const msg::Message& req);
  Result<void> writeStore(const cfg::ConfigMap& data);

  cfg::ConfigFile& store_;
  sys::System& system_;
  const util::Chan<msg::Record> send_;
  const ConfigOptions options_;
  const Reloader reloader_;

  std::shared_mutex rw_mutex_;  // guards config_data_ and serialises the store's users
  cfg::ConfigMap config_data_;
  bool watching_ = false;       // Start has started the store's watch

  const util::Chan<bool> activation_info_{1};

  std::mutex event_handlers_lock_;
  std::map<uint64_t, ConfigModifiedCallback> event_handlers_;
  uint64_t event_handler_id_ = 0;

  // Change reports, one at a time on a task that runs while one is asked for; reports asked for
  // while one runs make one more.
  platform::LazyTask notifier_{"cfgnotify", [this] { sendConfigUpdate(); }};
};

// NewConfig: the service over the store, the device handle and the send channel.
std::unique_ptr<ConfigService> NewConfig(cfg::ConfigFile& store, sys::System& system, util::Chan<msg::Record> send,
                                         ConfigOptions options);

}  // namespace agent::svc
