/*
 * Keeps the agent info record in one JSON file. An update loads the record, merges the given texts
 * into one member and writes the whole record back under a single hold of the lock. ApiInit is the
 * start-up path: clear temporaries, then create the file, or load, repair and store it. The
 * private load and store do not lock, so the methods that call them must.
 */
#include "info/info_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "msg/json.hpp"  // the log lines' form of JSON
#include "platform/file.hpp"

namespace agent::info {
namespace {

// The record as debug lines show it: the activation key is masked.
std::string ForLog(const AgentFileInfo& info) {
  // Masked in a copy, because the caller goes on to write the original to the file.
  AgentFileInfo shown = info;
  if (shown.Activation) {
    if (auto key = shown.Activation->find("key"); key != shown.Activation->end() && !key->second.empty()) {
      key->second = log::kMasked;
    }
  }
  return EncodeCompact(shown);
}

}  // namespace

InfoFile::InfoFile(std::string path) : path_(std::move(path)) {}

// Sets `fault` and `text_out` only on failure. After a decode fault `info` may hold the members
// that could be read; after a read fault it is unchanged.
Result<void> InfoFile::load(AgentFileInfo& info, LoadFault* fault, std::string* text_out) const {
  auto text = platform::ReadFile(path_, kMaxInfoFile);
  if (!text) {
    LOG_ERROR("Failed to read config file", text.error());
    if (fault) *fault = LoadFault::Read;
    return Fail(text.error());
  }
  if (auto ok = DecodeInfo(*text, info); !ok) {
    LOG_ERROR("Failed to unmarshal from file ", ok.error());
    if (fault) *fault = LoadFault::Decode;
    if (text_out) *text_out = std::move(*text);
    return ok;
  }
  return {};
}

Result<void> InfoFile::store(const AgentFileInfo& info) {
  LOG_DEBUG("Saving activation info to yaml file ", ForLog(info));
  auto written = platform::WriteFileAtomic(path_, EncodeFile(info), 0666);
  if (!written) {
    // Only the error's wording tells a failed open from a failed write; it decides which line is
    // logged, not the result.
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

void InfoFile::update(Member member, const InfoMap& info) {
  // Held from load to store, so no other update comes between. Calling Read or Store here would
  // lock the same non-recursive mutex twice.
  std::lock_guard lock(m_);
  AgentFileInfo record;
  if (auto loaded = load(record); !loaded) {
    LOG_ERRORF("Agent info file not updated: {}", loaded.error());
    return;
  }
  auto& field = record.*member;
  // A member that was null starts as an empty map, so its first update creates it.
  if (!field) field.emplace();
  for (const auto& [key, value] : info) (*field)[key] = value;
  (void)store(record);
}

Result<void> InfoFile::Read(AgentFileInfo& info) const {
  std::lock_guard lock(m_);
  return load(info);
}

Result<void> InfoFile::Store(const AgentFileInfo& info) {
  std::lock_guard lock(m_);
  return store(info);
}

void InfoFile::ApiInit() {
  std::lock_guard lock(m_);
  if (int stale = platform::RemoveStaleTemporaries(path_); stale > 0) {
    LOG_NOTICEF("Removed {} temporary files of {} left by an interrupted write", stale, path_);
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    LOG_INFOF("File:{} doesn't exist creating file by adding default values", path_);
    (void)store(DefaultInfo());
    return;
  }

  AgentFileInfo info;
  LoadFault fault = LoadFault::None;
  std::string unreadable;
  if (!load(info, &fault, &unreadable) && fault == LoadFault::Decode) {
    // Repaired below as far as it could be read; the bytes are kept for whoever wants them.
    const std::string bad = path_ + ".bad";
    // Done before the store below replaces the original. Mode 0600 keeps the copy to its owner, as
    // the bytes may include the activation key.
    if (auto kept = platform::WriteFileAtomic(bad, unreadable, 0600); kept) {
      LOG_WARNINGF("Agent info file {} did not decode; its content is kept as {}", path_, bad);
    } else {
      LOG_ERRORF("Failed to keep the agent info file {} as {}: {}", path_, bad, kept.error());
    }
  }
  // Runs after a successful load too, since the tunnel state is reset at every start.
  RepairInfo(info);
  (void)store(info);
}

void InfoFile::UpdateConnectionInfo(const InfoMap& info) { update(&AgentFileInfo::Connection, info); }

// No values are logged here; store logs the record with the key masked.
void InfoFile::UpdateActivationInfo(const InfoMap& info) { update(&AgentFileInfo::Activation, info); }

void InfoFile::UpdateTunnelInfo(const InfoMap& info) {
  LOG_DEBUGF("Updating Tunnel Info {}", nlohmann::json(info));
  update(&AgentFileInfo::TunnelState, info);
}

}  // namespace agent::info
