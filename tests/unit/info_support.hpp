// An in-memory agent info port for the tests of the parts that publish or read the agent info:
// it keeps the record and the updates in the order they came, safe for concurrent use.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "info/info.hpp"

namespace agent::test {

class MemoryInfo final : public info::InfoPort {
 public:
  explicit MemoryInfo(info::AgentFileInfo record = {}) : record_(std::move(record)) {}

  // One entry per update: the member's JSON name and the texts given.
  struct Update {
    std::string member;
    info::InfoMap info;
    bool operator==(const Update&) const = default;
  };

  void UpdateConnectionInfo(const info::InfoMap& info) override { update("Connection", &Record::Connection, info); }
  void UpdateActivationInfo(const info::InfoMap& info) override { update("Activation", &Record::Activation, info); }
  void UpdateTunnelInfo(const info::InfoMap& info) override { update("TunnelState", &Record::TunnelState, info); }

  Result<void> Read(info::AgentFileInfo& info) const override {
    std::lock_guard lock(m_);
    info = record_;
    return {};
  }
  Result<void> Store(const info::AgentFileInfo& info) override {
    std::lock_guard lock(m_);
    record_ = info;
    return {};
  }

  std::vector<Update> Updates() const {
    std::lock_guard lock(m_);
    return updates_;
  }

 private:
  using Record = info::AgentFileInfo;

  void update(std::string member, std::optional<info::InfoMap> Record::*field, const info::InfoMap& info) {
    std::lock_guard lock(m_);
    auto& target = record_.*field;
    if (!target) target.emplace();
    for (const auto& [key, value] : info) (*target)[key] = value;
    updates_.push_back({std::move(member), info});
  }

  mutable std::mutex m_;
  info::AgentFileInfo record_;
  std::vector<Update> updates_;
};

}  // namespace agent::test
