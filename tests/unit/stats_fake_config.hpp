// A small configuration service for the telemetry tests: values from a map, change handlers
// that the test runs, the activation queue, and a record of the GPS states written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "svc/config.hpp"

namespace agent::test {

class FakeConfig final : public svc::Config {
 public:
  struct GpsState {
    double lat;
    double lon;
    std::chrono::system_clock::time_point date;
  };

  void SetValue(const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard lock(m_);
    values_[section + "/" + key] = value;
  }
  void Erase(const std::string& section, const std::string& key) {
    std::lock_guard lock(m_);
    values_.erase(section + "/" + key);
  }
  // Runs every change handler, as the service does after a change made on the device.
  void Changed() {
    std::vector<svc::ConfigModifiedCallback> handlers;
    {
      std::lock_guard lock(m_);
      for (auto& [id, h] : handlers_) handlers.push_back(h);
    }
    for (auto& h : handlers) h();
  }
  size_t HandlerCount() {
    std::lock_guard lock(m_);
    return handlers_.size();
  }
  std::vector<GpsState> GpsStates() {
    std::lock_guard lock(m_);
    return gps_;
  }
  // Waits until at least `n` GPS states were written; false after the timeout.
  bool WaitGpsStates(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return gps_.size() >= n; });
  }

  Result<void> Start() override { return {}; }
  void Get(const msg::Message&) override {}
  void Set(const msg::Message&) override {}
  Result<std::string> GetValue(const std::string& name, const std::string& key) override {
    std::lock_guard lock(m_);
    auto it = values_.find(name + "/" + key);
    if (it == values_.end()) return Fail("not found");
    return it->second;
  }
  uint64_t AddHandler(svc::ConfigModifiedCallback cbk) override {
    std::lock_guard lock(m_);
    handlers_[++next_id_] = std::move(cbk);
    return next_id_;
  }
  void RemoveHandler(uint64_t id) override {
    std::lock_guard lock(m_);
    handlers_.erase(id);
  }
  util::Chan<bool> GetActivationInfo() override { return activation_; }
  void SetGPSState(double lat, double lon, std::chrono::system_clock::time_point date) override {
    std::lock_guard lock(m_);
    gps_.push_back({lat, lon, date});
    cv_.notify_all();
  }

  const util::Chan<bool> activation_{1};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> values_;
  std::map<uint64_t, svc::ConfigModifiedCallback> handlers_;
  uint64_t next_id_ = 0;
  std::vector<GpsState> gps_;
};

}  // namespace agent::test
