// The agent info: four maps of texts (connection state, activation details, remote-command
// permissions, tunnel state) that the local status API serves and other parts of the agent
// update or read. Those parts hold the port below, which start-up gives them; none of them knows
// where the record is kept.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::info {

using InfoMap = std::map<std::string, std::string>;

// The record (AgentFileInfo): each member possibly absent.
struct AgentFileInfo {
  std::optional<InfoMap> Connection;      // "state"
  std::optional<InfoMap> Activation;      // "key", "status"
  std::optional<InfoMap> RemoteCommands;  // "roCommandsEnabled", "rwCommandsEnabled"
  std::optional<InfoMap> TunnelState;     // "tunnelAdminState", "tunnelOpState", "connectionName"

  bool operator==(const AgentFileInfo&) const = default;
};

// Where the agent info is published and read. Implementations are safe for concurrent use: an
// update never loses another's change, and a read never sees half of one.
class InfoPort {
 public:
  virtual ~InfoPort() = default;

  // Merge the given texts into one member; keys not given keep their values.
  virtual void UpdateConnectionInfo(const InfoMap& info) = 0;
  virtual void UpdateActivationInfo(const InfoMap& info) = 0;
  virtual void UpdateTunnelInfo(const InfoMap& info) = 0;

  // The read/store pair (Activator: getActivationDetails, storeOnDevice). Read fills `info` with
  // what it finds; members that cannot be read stay absent, and the first error is logged and
  // given back. Store replaces the whole record.
  virtual Result<void> Read(AgentFileInfo& info) const = 0;
  virtual Result<void> Store(const AgentFileInfo& info) = 0;
};

// Largest agent info text that is decoded; it holds four small maps, well under a kilobyte.
inline constexpr size_t kMaxInfoFile = 64 * 1024;

// Fills the members found in the text (JSON, nesting at most kMaxJsonDepth deep). Member names
// match whatever their letter case; unknown members are ignored. A member of the wrong kind stays
// absent, a value of the wrong kind is left out, and the first such fault is given back after the
// rest has been read.
Result<void> DecodeInfo(std::string_view text, AgentFileInfo& info);
// The start-up repair of a record read (as far as it could be): remote-command permissions get
// their defaults when missing, and no tunnel survives a restart.
void RepairInfo(AgentFileInfo& info);

const InfoMap& DefaultConnectionInfo();
const InfoMap& DefaultActivationInfo();
const InfoMap& DefaultRemoteCommandsInfo();
const InfoMap& DefaultTunnelInfo();
// The record of the four default maps.
AgentFileInfo DefaultInfo();

// Wire and file forms: members in field order, absent members as null. Compact for "/status";
// the file is indented by two blanks.
std::string EncodeCompact(const AgentFileInfo& info);
std::string EncodeFile(const AgentFileInfo& info);

}  // namespace agent::info
