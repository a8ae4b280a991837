// The configuration service: the agent's one owner of the device configuration. It keeps the
// last configuration read from or written to the store, answers the service's configuration
// requests and tells the service about changes made on the device. This interface is what the
// GPS receiver and the statistics notifier hold; the request handlers that act on the device
// are svc::Handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "msg/message.hpp"
#include "platform/error.hpp"
#include "util/chan.hpp"

namespace agent::svc {

// Called after the service has been told about a change made on the device.
using ConfigModifiedCallback = std::function<void()>;

class Config {
 public:
  virtual ~Config() = default;

  // Reads the store into the cache and starts following its changes.
  virtual Result<void> Start() = 0;

  // "GetConfiguration" and "SetConfiguration".
  virtual void Get(const msg::Message& req) = 0;
  virtual void Set(const msg::Message& req) = 0;

  // The cached value of section `name`, key `key`; "not found" when either is absent.
  virtual Result<std::string> GetValue(const std::string& name, const std::string& key) = 0;

  // Change callbacks; an unknown id is ignored.
  virtual uint64_t AddHandler(ConfigModifiedCallback cbk) = 0;
  virtual void RemoveHandler(uint64_t id) = 0;

  // The activation signal (capacity 1) that the statistics notifier waits on.
  virtual util::Chan<bool> GetActivationInfo() = 0;

  // Records the GPS position in the store ("gps/latitude", "gps/longitude", "gps/timestamp").
  virtual void SetGPSState(double lat, double lon, std::chrono::system_clock::time_point date) = 0;

};

}  // namespace agent::svc
