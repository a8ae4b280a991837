// The agent info file ("/vtrl/bin/agentInfo.json"): the one InfoPort of the agent. The record
// is kept as indented JSON and replaced whole at every store, atomically, so that a reader
// (another process included) never sees it torn.
//
// Every read and rewrite through one InfoFile holds its lock, so concurrent updates from several
// tasks never lose each other's changes. Start-up makes one, repairs the file with ApiInit and
// hands it to every part that writes or reads the file.
#pragma once

#include <mutex>
#include <string>

#include "info/info.hpp"

namespace agent::info {

class InfoFile final : public InfoPort {
 public:
  explicit InfoFile(std::string path);
  InfoFile(const InfoFile&) = delete;
  InfoFile& operator=(const InfoFile&) = delete;

  // ApiInit: makes sure the file exists and is sane. A missing file is made of the defaults; one
  // that does not decode is kept beside it as "<path>.bad" and repaired as far as it was read; no
  // tunnel survives a restart of the agent. Temporaries left by an interrupted write go.
  void ApiInit();

  // An update rewrites the file only when it was read: after a failed read the write would
  // replace what could not be read.
  void UpdateConnectionInfo(const InfoMap& info) override;
  void UpdateActivationInfo(const InfoMap& info) override;
  void UpdateTunnelInfo(const InfoMap& info) override;

  Result<void> Read(AgentFileInfo& info) const override;
  Result<void> Store(const AgentFileInfo& info) override;

  const std::string& Path() const { return path_; }

 private:
  using Member = std::optional<InfoMap> AgentFileInfo::*;
  // How a failed load failed: the file could not be read, or its text could not be decoded.
  enum class LoadFault { None, Read, Decode };

  // The unlocked read and write; callers hold m_. `text_out` gets the text that did not decode.
  Result<void> load(AgentFileInfo& info, LoadFault* fault = nullptr, std::string* text_out = nullptr) const;
  Result<void> store(const AgentFileInfo& info);
  void update(Member member, const InfoMap& info);

  const std::string path_;
  mutable std::mutex m_;  // held for every read and rewrite of the file
};

}  // namespace agent::info
