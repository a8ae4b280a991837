/*
 * Answers configuration requests and lookups from a cached copy of the store, and reports edits
 * made on the device. The cache is guarded by rw_mutex_: readers share it, while anything that
 * reads the store, compares and writes holds it alone from start to end. Start has to run first,
 * because it fills the cache and begins the watch. A request flows through Set into setLocked,
 * which checks, encrypts, writes and then reloads. A device edit flows from onStoreEvent, which
 * only wakes the notifier, to sendConfigUpdate, which finds the changed sections, sends them and
 * runs the callbacks.
 */
#include "svc/config_service.hpp"

#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "svc/password.hpp"

namespace agent::svc {

using nlohmann::json;

// The reload timeout is read from the member options_, since the parameter has been moved from by
// then. Members are initialised in declaration order, so options_ must stay declared before
// reloader_.
ConfigService::ConfigService(cfg::ConfigFile& store, sys::System& system, util::Chan<msg::Record> send,
                             ConfigOptions options)
    : store_(store),
      system_(system),
      send_(std::move(send)),
      options_(std::move(options)),
      reloader_(options_.reload_timeout) {}

ConfigService::~ConfigService() { Stop(); }

std::unique_ptr<ConfigService> NewConfig(cfg::ConfigFile& store, sys::System& system, util::Chan<msg::Record> send,
                                         ConfigOptions options) {
  return std::make_unique<ConfigService>(store, system, std::move(send), std::move(options));
}

Result<void> ConfigService::Start() {
  {
    // Held only for the read and the cache. A failed read returns with watching_ still unset, and
    // no watch is started.
    std::unique_lock lock(rw_mutex_);
    auto fresh = store_.Read();
    if (!fresh) return Fail(fmt::format("Failed to read config {}", fresh.error()));
    config_data_ = std::move(*fresh);
    // From here on, writeStore and DisableCloudManaged pause the watch around their own writes;
    // while this is false they leave it alone.
    watching_ = true;
  }
  // The handler is added before the watch starts, so that the first event already finds it.
  store_.AddEventHandler([this](cfg::FileEventType event) { onStoreEvent(event); });
  store_.StartWatch();
  return {};
}

// The stored text is copied under the lock and decrypted after the lock is released, so a slow
// decryption does not hold up Set. A missing section or key is no error: there is nothing to
// register.
void ConfigService::RegisterPasswordSecret() {
  std::string stored;
  {
    std::shared_lock lock(rw_mutex_);
    auto web = config_data_.find("web");
    if (web == config_data_.end()) return;
    auto pass = web->second.find("pass");
    if (pass == web->second.end()) return;
    stored = pass->second;
  }
  // A successful run registers what it decrypted.
  if (auto plain = aesDecryptPassword(stored, options_.tool_timeout); !plain) {
    LOG_ERRORF("Unable to decrypt password: {}", plain.error());
  }
}

// The destructor calls this again after an explicit Stop, so each step must bear being repeated.
void ConfigService::Stop() {
  activation_info_.close();
  notifier_.Stop();
}

// ---- configuration requests ------------------------------------------------------------------

json ConfigService::convertConfig(const cfg::ConfigMap& configData) const {
  json out = json::object();
  for (const auto& [section, keys] : configData) out[section] = json(keys);
  // Added beside the sections even when only changed sections are converted, so the result is not
  // empty for an empty map. Callers must test for "no changes" on the map itself, as
  // sendConfigUpdate does.
  out["agentVersion"] = options_.agent_version;
  // The section is absent when an update carries only other sections; then nothing is decrypted.
  if (auto web = configData.find("web"); web != configData.end()) {
    auto pass = web->second.find("pass");
    auto plain = aesDecryptPassword(pass == web->second.end() ? std::string() : pass->second, options_.tool_timeout);
    if (!plain) {
      LOG_ERRORF("Unable to decrypt password: {}", plain.error());
    } else {
      out["web"]["pass"] = std::move(*plain);
    }
  }
  return out;
}

void ConfigService::Get(const msg::Message& req) {
  // Keeps Set from replacing the cache while it is being converted; other readers go on meanwhile.
  std::shared_lock lock(rw_mutex_);
  LOG_INFOF("GetConfiguration {}", msg::DataForLog(req.Data));
  json data = convertConfig(config_data_);
  LOG_NOTICEF("WSSCONN:GetConfiguration data {}", msg::DataForLog(data));
  send(msg::NewResponse(req, msg::MessageType::GetConfigurationResponse, std::move(data)));
}

// Works by whole sections: if the cache has web {port 80, name a} and the new data has web {port
// 81, name a}, the result holds both web keys, not just port. The caller must hold rw_mutex_.
cfg::ConfigMap ConfigService::diff(const cfg::ConfigMap& configData) const {
  cfg::ConfigMap out;
  for (const auto& [section, keys] : configData) {
    auto cached = config_data_.find(section);
    if (cached == config_data_.end() || cached->second != keys) out[section] = keys;
  }
  return out;
}

// Works by single keys, unlike diff, and names them without their values. With "300" cached for
// agent/statsfrequency and "60" in the new data, the result is agent: {statsfrequency}. The views
// point into configData, which must outlive the loop.
ChangeSet ConfigService::changedKeys(const cfg::ConfigMap& configData) const {
  ChangeSet out;
  for (const auto& [section, keys] : config_data_) {
    auto next = configData.find(section);
    for (const auto& [key, value] : keys) {
      std::string_view now;
      if (next != configData.end()) {
        if (auto it = next->second.find(key); it != next->second.end()) now = it->second;
      }
      if (now != value) out[section].insert(key);
    }
  }
  return out;
}

Result<void> ConfigService::writeStore(const cfg::ConfigMap& data) {
  // The agent's own write must not come back as a change made on the device.
  if (watching_) store_.StopWatch();
  // The result is kept rather than returned at once, so that the watch resumes after a failed
  // write too.
  auto written = store_.Write(data);
  if (watching_) store_.StartWatch();
  return written;
}

void ConfigService::Set(const msg::Message& req) {
  const std::string shown = msg::DataForLog(req.Data);
  LOG_INFOF("SetConfiguration received update {}", shown);
  LOG_NOTICEF("WSSCONN:SetConfiguration received update {}", shown);
  // Held through the encryption, the write and the reloads, so GetValue on another thread waits
  // until the whole request is done.
  std::unique_lock lock(rw_mutex_);
  // setLocked sends the replies of a successful request itself; only failures are answered here. A
  // failed reload therefore gives the partial "Configuration saved" first and then this error.
  if (auto done = setLocked(req); !done) {
    send(msg::NewError(req, msg::MessageType::SetConfigurationResponse, json{{"message", done.error().text()}}));
  }
}

Result<void> ConfigService::setLocked(const msg::Message& req) {
  // The request is laid over the store's present content, not over the cache, so entries it does
  // not name are written back as they stand in the store.
  auto fresh = store_.Read();
  if (!fresh) return Fail(fmt::format("Failed to load config {}", fresh.error()));

  // The whole request is checked before anything is changed: one bad value refuses all of it.
  const json data = req.Data && req.Data->is_object() ? *req.Data : json::object();
  // Absent or null data counts as an empty object and passes; an array or a plain value is
  // refused.
  if (req.Data && !req.Data->is_null() && !req.Data->is_object()) {
    return Fail("Invalid data: the configuration is not an object");
  }
  for (const auto& [section, keys] : data.items()) {
    if (!keys.is_object()) return Fail(fmt::format("Invalid data: section {} is not an object", section));
    // The section must exist already, but the key need not: a new key in a known section is added.
    if (!fresh->contains(section)) return Fail(fmt::format("Invalid data: section {} does not exist", section));
    for (const auto& [key, value] : keys.items()) {
      if (!value.is_string()) return Fail(fmt::format("Invalid data: {}/{} is not a string", section, key));
      // Checks the text as it was sent, so a password is checked before its encryption.
      if (auto ok = cfg::CheckEntry(section, key, value.get_ref<const std::string&>()); !ok) return Fail(ok.error());
    }
  }
  for (const auto& [section, keys] : data.items()) {
    for (const auto& [key, value] : keys.items()) {
      std::string text = value.get<std::string>();
      if (section == "web" && key == "pass") {
        // A failure here leaves the store and the cache untouched, because only the local copy has
        // been edited so far.
        auto stored = aesPassword("enc", text, options_.tool_timeout);
        if (!stored) return Fail("Encryption error: failed to encrypt pasword");
        text = std::move(*stored);
      }
      (*fresh)[section][key] = std::move(text);
    }
  }

  // Must be worked out before the cache is replaced below, as it compares the new data with the
  // cache.
  const ChangeSet changes = changedKeys(*fresh);
  LOG_NOTICEF("WSSCONN:changes in set configuration is {} ", json(changes));
  // The whole store would be one line per request: its size is enough.
  size_t entries = 0;
  for (const auto& [section, keys] : *fresh) entries += keys.size();
  LOG_NOTICEF("WSSCONN:configData in set configuration is {} sections, {} entries ", fresh->size(), entries);

  // A change that did not reach the store is reported, and nothing is reloaded for it.
  if (auto written = writeStore(*fresh); !written) {
    LOG_ERRORF("Failed to save the configuration for SetConfiguration request {}: {}", req.RequestId,
               written.error());
    return Fail(written.error());
  }
  // Empties the local copy's role: later steps must use config_data_ or changes, not fresh.
  config_data_ = std::move(*fresh);
  LOG_INFOF("Saved data for SetConfiguration request {}", req.RequestId);
  send(msg::NewPartial(req, msg::MessageType::SetConfigurationResponse, json{{"message", "Configuration saved"}}));

  // The callback runs while Set holds rw_mutex_, so it must not call anything that locks it, such
  // as GetValue.
  auto reloaded = reloader_.triggerReloads(changes, [&] {
    LOG_INFOF("Reboot issued for SetConfiguration request {}", req.RequestId);
    send(msg::NewNotify(req.DeviceId, msg::MessageType::RebootNotify));
    send(msg::NewResponse(req, msg::MessageType::SetConfigurationResponse, std::nullopt));
  });
  if (!reloaded) return Fail(reloaded.error());
  send(msg::NewResponse(req, msg::MessageType::SetConfigurationResponse, std::nullopt));
  return {};
}

// ---- changes made on the device ------------------------------------------------------------

void ConfigService::onStoreEvent(cfg::FileEventType event) {
  if (event != cfg::FileEventType::FileModified && event != cfg::FileEventType::FileCreated) return;
  // With cloud connection disabled, the edit is not reported and the cache keeps its old values.
  if (!store_.IsCloudConnectEnabled()) return;
  if (auto woken = notifier_.Wake(); !woken) LOG_ERRORF("Failed to report the configuration change: {}", woken.error());
}

void ConfigService::sendConfigUpdate() {
  {
    // Exclusive from the read to the replacement of the cache; otherwise a Set in between could be
    // overwritten by the older data read here.
    std::unique_lock lock(rw_mutex_);
    auto fresh = store_.Read();
    if (!fresh) {
      LOG_ERRORF("Failed to read config {}", fresh.error());
      return;
    }
    const cfg::ConfigMap changed = diff(*fresh);
    if (changed.empty()) {
      LOG_INFO("No changes detected in the configuration");
      return;
    }
    LOG_INFOF("{} configuration changes detected", changed.size());
    LOG_NOTICEF("{} configuration changes detected", changed.size());
    // Once the cache holds the new data, a second wake for the same edit finds no difference and
    // sends nothing.
    config_data_ = std::move(*fresh);
    json data = convertConfig(changed);
    const std::string shown = msg::DataForLog(data);
    send(msg::NewNotify(system_.GetSerialNumber(), msg::MessageType::UpdateConfigurationNotify, std::move(data)));
    LOG_NOTICE("WSSCONN:UpdateConfigurationNotify ");
    LOG_NOTICE("data ", shown);
  }
  // Called after the lock is released, so that a callback can read the new values through
  // GetValue.
  callHandlers();
}

bool ConfigService::DisableCloudManaged(const std::function<void()>& then) {
  std::unique_lock lock(rw_mutex_);
  auto fresh = store_.Read();
  if (!fresh) {
    LOG_ERROR("Failed to read config file");
    return false;
  }
  (*fresh)["agent"]["cloudmanaged"] = "false";
  // The watch stays off across both the store write and the tool's update, so neither is taken for
  // an edit made on the device. Each way out below must restart it.
  if (watching_) store_.StopWatch();
  const auto restartWatch = [&] {
    if (watching_) store_.StartWatch();
  };
  if (auto written = store_.Write(*fresh); !written) {
    LOG_ERROR("Failed to write to the config file");
    restartWatch();
    return false;
  }
  if (auto updated = updateRuntimeConfig("agent/cloudmanaged", "false"); !updated) {
    LOG_ERROR("Failed to update runtime config");
    restartWatch();
    return false;
  }
  restartWatch();
  // Runs only after both updates have succeeded, and still under rw_mutex_, so it must not call
  // back into methods that lock it.
  then();
  return true;
}

// ---- lookups and callbacks -----------------------------------------------------------------

Result<std::string> ConfigService::GetValue(const std::string& name, const std::string& key) {
  std::shared_lock lock(rw_mutex_);
  auto section = config_data_.find(name);
  if (section == config_data_.end()) return Fail("not found");
  auto value = section->second.find(key);
  if (value == section->second.end()) return Fail("not found");
  // Returns the text as stored: web/pass comes back without being decrypted.
  return value->second;
}

uint64_t ConfigService::AddHandler(ConfigModifiedCallback cbk) {
  std::lock_guard lock(event_handlers_lock_);
  const uint64_t id = event_handler_id_++;
  event_handlers_.emplace(id, std::move(cbk));
  return id;
}

void ConfigService::RemoveHandler(uint64_t id) {
  std::lock_guard lock(event_handlers_lock_);
  event_handlers_.erase(id);
}

// The lock is held while the callbacks run, so a callback must not add or remove handlers.
void ConfigService::callHandlers() {
  std::lock_guard lock(event_handlers_lock_);
  for (const auto& [id, cbk] : event_handlers_) {
    if (cbk) cbk();
  }
}

util::Chan<bool> ConfigService::GetActivationInfo() { return activation_info_; }

// ---- runtime configuration through the configuration tool ------------------------------------

void ConfigService::SetGPSState(double lat, double lon, std::chrono::system_clock::time_point date) {
  (void)updateRuntimeConfig("gps/latitude", fmt::format("{:.6f}", lat));
  (void)updateRuntimeConfig("gps/longitude", fmt::format("{:.6f}", lon));
  (void)updateRuntimeConfig("gps/timestamp", sys::FormatTimeUTC(date));
  (void)saveRuntimeConfig();
}

Result<void> ConfigService::updateRuntimeConfig(const std::string& key, const std::string& value) {
  // The tool keeps the entry as a line of the store, like the entries of a whole write.
  const size_t slash = key.find('/');
  // Starts as a failure, so a key without a slash is refused before the tool runs. "gps/latitude"
  // has its slash at index 3 and splits into section "gps" and key "latitude".
  Result<void> entry = Fail(fmt::format("Invalid data: {:?} names no section", key));
  if (slash != std::string::npos) entry = cfg::CheckEntry(key.substr(0, slash), key.substr(slash + 1), value);
  if (!entry) {
    LOG_ERROR("Failed to update cloud managed state err: ", entry.error());
    return entry;
  }
  platform::Finished done = platform::Run(
      {.argv = {paths::Resolve(paths::kCfgModify), "set", key, value}, .timeout = options_.tool_timeout});
  if (!done.status) {
    LOG_ERROR("Failed to update cloud managed state err: ", done.status.error());
    return done.status;
  }
  // A clean exit is not enough: the tool must also have printed exactly "1".
  if (done.out != "1") {
    auto error = Error(fmt::format("Failed to update Cloud mamanaged output: {}", done.out));
    LOG_ERROR(error);
    return Fail(error);
  }
  return {};
}

// SetGPSState calls this once after its three updates, rather than after each one.
Result<void> ConfigService::saveRuntimeConfig() {
  platform::Finished done =
      platform::Run({.argv = {paths::Resolve(paths::kCfgModify), "writetofile"}, .timeout = options_.tool_timeout});
  if (!done.status) {
    LOG_ERRORF("Failed to save runtime config: {}", done.status.error());
    return done.status;
  }
  if (done.out != "1") {
    auto error = Error(fmt::format("Failed to save runtime config: {}", done.out));
    LOG_ERROR(error);
    return Fail(error);
  }
  return {};
}

}  // namespace agent::svc
