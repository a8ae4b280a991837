// The agent info file: four maps of texts (connection state, activation details, remote-command
// permissions, tunnel state) that the local status API serves and other parts of the agent update.
//
// Every read and rewrite of the file in this process holds one process-wide lock, so concurrent
// updates from several tasks never lose each other's changes and no reader sees a half-written file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::api {

using InfoMap = std::map<std::string, std::string>;

struct AgentFileInfo {
  std::optional<InfoMap> Connection{};      // "state"
  std::optional<InfoMap> Activation{};      // "key", "status"
  std::optional<InfoMap> RemoteCommands{};  // "roCommandsEnabled", "rwCommandsEnabled"
  std::optional<InfoMap> TunnelState{};     // "tunnelAdminState", "tunnelOpState", "connectionName"

  // Reads the file into this record. Members that cannot be read stay absent; the first error is
  // logged and given back.
  Result<void> GetActivationDetails();
  // Replaces the whole file with this record (atomically: readers see the old or the new file).
  Result<void> StoreOnDevice() const;

  bool operator==(const AgentFileInfo&) const = default;
};

// Largest agent info file that is decoded; it holds four small maps, well under a kilobyte.
inline constexpr size_t kMaxInfoFile = 64 * 1024;

// Fills the members found in the file's text (JSON, nesting at most kMaxJsonDepth deep). A member
// of the wrong kind stays absent, a value of the wrong kind is left out, and the first such fault
// is given back after the rest has been read.
Result<void> DecodeInfo(std::string_view text, AgentFileInfo& info);
// The start-up repair of a record read (as far as it could be) from the file: remote-command
// permissions get their defaults when missing, and no tunnel survives a restart.
void RepairInfo(AgentFileInfo& info);

const InfoMap& DefaultConnectionInfo();
const InfoMap& DefaultActivationInfo();
const InfoMap& DefaultRemoteCommandsInfo();
const InfoMap& DefaultTunnelInfo();

// Wire and file forms: members in field order, absent members as null. Compact for "/status";
// the file is indented by two blanks.
std::string EncodeCompact(const AgentFileInfo& info);
std::string EncodeFile(const AgentFileInfo& info);

// Makes sure the file exists and is sane; no tunnel survives a restart of the agent.
void ApiInit();

// Merge the given texts into one member of the file; keys not given keep their values.
void UpdateConnectionInfo(const InfoMap& info);
void UpdateActivationInfo(const InfoMap& info);
void UpdateTunnelInfo(const InfoMap& info);

}  // namespace agent::api
