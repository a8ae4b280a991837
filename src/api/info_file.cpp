/*
 * Keeps a small JSON file of four string maps that describe the agent's state, and holds the
 * process-wide lock around each access to it. ApiInit creates the file or repairs it and writes it
 * back. Later updates read the whole record, merge new entries into one map and replace the file.
 * Decoding is lenient: it keeps what it can and reports the first fault, and the callers decide
 * whether a partial record may be written.
 */
#include "api/info_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "msg/json.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

namespace agent::api {
namespace {

using Member = std::optional<InfoMap> AgentFileInfo::*;

// The members in file order, with their JSON names.
constexpr std::pair<std::string_view, Member> kMembers[] = {
    {"Connection", &AgentFileInfo::Connection},
    {"Activation", &AgentFileInfo::Activation},
    {"RemoteCommands", &AgentFileInfo::RemoteCommands},
    {"TunnelState", &AgentFileInfo::TunnelState},
};

// Held for every read and rewrite of the file by this process.
std::mutex& FileMutex() {
  // A plain mutex, so a thread that holds it must not take it again. That is why the public
  // functions lock once and then call the unlocked Load and Store.
  static std::mutex m;
  return m;
}

std::string FilePath() { return paths::Resolve(paths::kAgentInfo); }

// An unset member is written as null instead of being left out, so the four names are present in
// every file, in table order.
nlohmann::ordered_json ToJson(const AgentFileInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, member] : kMembers) {
    const auto& field = info.*member;
    out[std::string(name)] = field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json();
  }
  return out;
}

}  // namespace

// Faults in size, depth, syntax or the top-level type return before `info` is touched. Later
// faults concern one member or entry, and decoding goes on past them, so a failed result can still
// come with a partly filled `info`. Members that the text does not name keep their earlier values.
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

  Result<void> result;
  const auto note = [&](std::string fault) {
    // Only the first fault is kept; later ones are dropped.
    if (result) result = Fail(std::move(fault));
  };
  for (const auto& [key, value] : doc.items()) {
    for (const auto& [name, member] : kMembers) {
      if (!msg::EqualFold(key, name)) continue;
      auto& field = info.*member;
      // Clearing first means that when two keys match the same member, the later one replaces the
      // earlier instead of merging with it. A null or a value of the wrong type leaves the member
      // unset.
      field.reset();
      if (value.is_null()) break;
      if (!value.is_object()) {
        note(fmt::format("{} should be an object; got {}", name, value.type_name()));
        break;
      }
      // An empty object gives a set but empty map, which differs from the unset member that null
      // gives.
      field.emplace();
      for (const auto& [k, v] : value.items()) {
        if (v.is_string()) {
          (*field)[k] = v.get<std::string>();
        } else if (v.is_null()) {
          (*field)[k] = "";
        } else {
          // Only this entry is lost. With {"state": "up", "n": 5} the map keeps state, and the
          // fault names n.
          note(fmt::format("{}.{} should be a string; got {}", name, k, v.type_name()));
        }
      }
      break;
    }
  }
  return result;
}

// Connection and Activation are left as they are. An existing tunnel map keeps its other entries,
// such as tunnelAdminState, but its operational state and connection name are reset, so a state
// saved by an earlier run is not carried over.
void RepairInfo(AgentFileInfo& info) {
  if (!info.RemoteCommands || info.RemoteCommands->empty()) info.RemoteCommands = DefaultRemoteCommandsInfo();
  if (info.TunnelState && !info.TunnelState->empty()) {
    (*info.TunnelState)["tunnelOpState"] = "down";
    (*info.TunnelState)["connectionName"] = "";
  } else {
    info.TunnelState = DefaultTunnelInfo();
  }
}

namespace {

// How a failed load failed: the file could not be read, or its text could not be decoded.
enum class LoadFault { None, Read, Decode };

// The unlocked read and write; callers hold FileMutex. `text` gets what was read.
Result<void> Load(AgentFileInfo& info, LoadFault* fault = nullptr, std::string* text_out = nullptr) {
  auto text = platform::ReadFile(FilePath(), kMaxInfoFile);
  if (!text) {
    LOG_ERROR("Failed to read config file", text.error());
    if (fault) *fault = LoadFault::Read;
    return Fail(text.error());
  }
  // The text is handed out only on a decode fault, so that the caller can keep a copy before the
  // file is replaced.
  if (auto ok = DecodeInfo(*text, info); !ok) {
    LOG_ERROR("Failed to unmarshal from file ", ok.error());
    if (fault) *fault = LoadFault::Decode;
    if (text_out) *text_out = std::move(*text);
    return ok;
  }
  return {};
}

// The file as debug lines show it: the activation key is masked.
std::string ForLog(const AgentFileInfo& info) {
  // Masking works on a copy; the record that goes to the file keeps its real key.
  AgentFileInfo shown = info;
  if (shown.Activation) {
    if (auto key = shown.Activation->find("key"); key != shown.Activation->end() && !key->second.empty()) {
      key->second = log::kMasked;
    }
  }
  return EncodeCompact(shown);
}

// Replaces the whole file, so that a reader (another process included) never sees it torn.
Result<void> Store(const AgentFileInfo& info) {
  LOG_DEBUG("Saving activation info to yaml file ", ForLog(info));
  auto written = platform::WriteFileAtomic(FilePath(), EncodeFile(info), 0666);
  if (!written) {
    if (written.error().text().starts_with("open ")) {
      LOG_ERROR("Failed to create the file:", written.error());
    } else {
      LOG_ERROR("Failed to write to file:", written.error());
    }
    return written;
  }
  LOG_DEBUG("Saved activation info into the file");
  return {};
}

// A member update rewrites the file only when it was read: after a failed read the write would
// replace what could not be read.
void Update(Member member, const InfoMap& info) {
  // The lock spans the read, the merge and the write. Without that, two threads updating different
  // members could each write back an old copy of the other's.
  std::lock_guard lock(FileMutex());
  AgentFileInfo record;
  // A partly decoded record counts as a failure here too, since storing it would drop the entries
  // that did not decode.
  if (auto loaded = Load(record); !loaded) {
    LOG_ERRORF("Agent info file not updated: {}", loaded.error());
    return;
  }
  auto& field = record.*member;
  if (!field) field.emplace();
  // Entries are merged, not replaced: an update that holds only "status" leaves the stored "key"
  // alone.
  for (const auto& [key, value] : info) (*field)[key] = value;
  (void)Store(record);
}

}  // namespace

// The defaults are function-local statics, so the returned references stay valid while the program
// runs.
const InfoMap& DefaultConnectionInfo() {
  static const InfoMap m = {{"state", "disabled"}};
  return m;
}

const InfoMap& DefaultActivationInfo() {
  static const InfoMap m = {{"key", ""}, {"status", "NOT_ACTIVATED"}};
  return m;
}

// The flags are the strings "false", not JSON booleans: the maps hold strings, and DecodeInfo
// would refuse a boolean.
const InfoMap& DefaultRemoteCommandsInfo() {
  static const InfoMap m = {{"roCommandsEnabled", "false"}, {"rwCommandsEnabled", "false"}};
  return m;
}

const InfoMap& DefaultTunnelInfo() {
  static const InfoMap m = {{"tunnelAdminState", "enabled"}, {"tunnelOpState", "down"}, {"connectionName", ""}};
  return m;
}

// Both encoders write the activation key in clear; log lines go through ForLog instead.
std::string EncodeCompact(const AgentFileInfo& info) { return msg::DumpCompact(ToJson(info)); }
std::string EncodeFile(const AgentFileInfo& info) { return msg::DumpIndented(ToJson(info), 2); }

// Loads all four members, not just the activation. After an error the object may be partly
// overwritten, so check the result before using it.
Result<void> AgentFileInfo::GetActivationDetails() {
  std::lock_guard lock(FileMutex());
  return Load(*this);
}

Result<void> AgentFileInfo::StoreOnDevice() const {
  std::lock_guard lock(FileMutex());
  return Store(*this);
}

// The lock is held from the clean-up to the final write, so no update from this process can come
// in between.
void ApiInit() {
  std::lock_guard lock(FileMutex());
  const std::string path = FilePath();
  // Done under the lock, when no other write of this process can have a temporary file in use.
  if (int stale = platform::RemoveStaleTemporaries(path); stale > 0) {
    LOG_NOTICEF("Removed {} temporary files of {} left by an interrupted write", stale, path);
  }
  struct stat st;
  // Only a file that is truly absent gets the full defaults at this point; other stat errors go on
  // to the load.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    LOG_INFOF("File:{} doesn't exist creating file by adding default values", path);
    (void)Store(AgentFileInfo{.Connection = DefaultConnectionInfo(),
                              .Activation = DefaultActivationInfo(),
                              .RemoteCommands = DefaultRemoteCommandsInfo(),
                              .TunnelState = DefaultTunnelInfo()});
    return;
  }

  AgentFileInfo info;
  LoadFault fault = LoadFault::None;
  std::string unreadable;
  if (!Load(info, &fault, &unreadable) && fault == LoadFault::Decode) {
    // Repaired below as far as it could be read; the bytes are kept for whoever wants them.
    const std::string bad = path + ".bad";
    // The copy must be made before the Store below replaces the original. Mode 0600 keeps it to
    // the owner, as the text may contain the activation key. A failed copy is logged and does not
    // stop the repair.
    if (auto kept = platform::WriteFileAtomic(bad, unreadable, 0600); kept) {
      LOG_WARNINGF("Agent info file {} did not decode; its content is kept as {}", path, bad);
    } else {
      LOG_ERRORF("Failed to keep the agent info file {} as {}: {}", path, bad, kept.error());
    }
  }
  // Runs after a clean load as well, so the tunnel state is reset and the file rewritten at each
  // call.
  RepairInfo(info);
  (void)Store(info);
}

// This and the two updaters below return nothing: a failed load or write shows only in the log.
void UpdateConnectionInfo(const InfoMap& info) { Update(&AgentFileInfo::Connection, info); }

void UpdateActivationInfo(const InfoMap& info) { Update(&AgentFileInfo::Activation, info); }

void UpdateTunnelInfo(const InfoMap& info) {
  LOG_DEBUGF("Updating Tunnel Info {}", nlohmann::json(info));
  Update(&AgentFileInfo::TunnelState, info);
}

}  // namespace agent::api
