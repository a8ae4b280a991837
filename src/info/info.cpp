/*
 * Converts the agent info record to and from JSON, supplies its defaults and resets what must not
 * outlive a restart. One table pairs JSON names with member pointers and drives both directions,
 * so a member missing from it is neither read nor written. Decoding keeps what it can and reports
 * one fault; repairing is a separate step for the caller to run afterwards.
 */
#include "info/info.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "msg/json.hpp"

namespace agent::info {
namespace {

using Member = std::optional<InfoMap> AgentFileInfo::*;

// The members in file order, with their JSON names.
constexpr std::pair<std::string_view, Member> kMembers[] = {
    {"Connection", &AgentFileInfo::Connection},
    {"Activation", &AgentFileInfo::Activation},
    {"RemoteCommands", &AgentFileInfo::RemoteCommands},
    {"TunnelState", &AgentFileInfo::TunnelState},
};

// ordered_json keeps insertion order, so the output follows the table; plain json would sort the
// names.
nlohmann::ordered_json ToJson(const AgentFileInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, member] : kMembers) {
    const auto& field = info.*member;
    out[std::string(name)] = field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json();
  }
  return out;
}

}  // namespace

Result<void> DecodeInfo(std::string_view text, AgentFileInfo& info) {
  if (text.size() > kMaxInfoFile) {
    return Fail(fmt::format("agent info of {} bytes is larger than {}", text.size(), kMaxInfoFile));
  }
  if (!msg::WithinDepth(text)) return Fail(fmt::format("agent info nests deeper than {} levels", msg::kMaxJsonDepth));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_object()) return Fail(fmt::format("agent info should be a JSON object; got {}", doc.type_name()));

  // Faults after the first are dropped, but reading goes on. Parsed keys are sorted, so for
  // {"TunnelState":1,"Connection":2} the fault given back is the one about Connection.
  Result<void> result;
  const auto note = [&](std::string fault) {
    if (result) result = Fail(std::move(fault));
  };
  for (const auto& [key, value] : doc.items()) {
    for (const auto& [name, member] : kMembers) {
      if (!msg::EqualFold(key, name)) continue;
      auto& field = info.*member;
      // Keys that differ only in letter case hit the same member, and the later one replaces it
      // whole: "connection" sorts after "Connection" and wins, even when null.
      field.reset();
      if (value.is_null()) break;
      if (!value.is_object()) {
        note(fmt::format("{} should be an object; got {}", name, value.type_name()));
        break;
      }
      // Emplaced before the loop, so {} gives a present but empty map, while null leaves the
      // member absent.
      field.emplace();
      for (const auto& [k, v] : value.items()) {
        if (v.is_string()) {
          (*field)[k] = v.get<std::string>();
        } else if (v.is_null()) {
          (*field)[k] = "";
        } else {
          note(fmt::format("{}.{} should be a string; got {}", name, k, v.type_name()));
        }
      }
      break;
    }
  }
  return result;
}

void RepairInfo(AgentFileInfo& info) {
  if (!info.RemoteCommands || info.RemoteCommands->empty()) info.RemoteCommands = DefaultRemoteCommandsInfo();
  // An existing map keeps its other keys: tunnelAdminState "disabled" with tunnelOpState "up"
  // becomes "disabled" and "down". An empty map counts as missing.
  if (info.TunnelState && !info.TunnelState->empty()) {
    (*info.TunnelState)["tunnelOpState"] = "down";
    (*info.TunnelState)["connectionName"] = "";
  } else {
    info.TunnelState = DefaultTunnelInfo();
  }
}

const InfoMap& DefaultConnectionInfo() {
  static const InfoMap m = {{"state", "disabled"}};
  return m;
}

const InfoMap& DefaultActivationInfo() {
  static const InfoMap m = {{"key", ""}, {"status", "NOT_ACTIVATED"}};
  return m;
}

const InfoMap& DefaultRemoteCommandsInfo() {
  static const InfoMap m = {{"roCommandsEnabled", "false"}, {"rwCommandsEnabled", "false"}};
  return m;
}

const InfoMap& DefaultTunnelInfo() {
  static const InfoMap m = {{"tunnelAdminState", "enabled"}, {"tunnelOpState", "down"}, {"connectionName", ""}};
  return m;
}

AgentFileInfo DefaultInfo() {
  // The maps are copied, so changing this record leaves the shared defaults as they are.
  return AgentFileInfo{.Connection = DefaultConnectionInfo(),
                       .Activation = DefaultActivationInfo(),
                       .RemoteCommands = DefaultRemoteCommandsInfo(),
                       .TunnelState = DefaultTunnelInfo()};
}

std::string EncodeCompact(const AgentFileInfo& info) { return msg::DumpCompact(ToJson(info)); }
std::string EncodeFile(const AgentFileInfo& info) { return msg::DumpIndented(ToJson(info), 2); }

}  // namespace agent::info
