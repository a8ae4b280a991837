// One request for a file (GetFile), carried out: the source opened, passed through the chosen
// chain (plain, gzip, or a ZIP archive) and sent as parts and a final answer, or an error answer.
#pragma once

#include <string>

#include "files/logs.hpp"
#include "files/parts.hpp"

namespace agent::files {

struct FileRequest {
  std::string stream_id;
  std::string target;  // "NULL": the file at `path`; "GATEWAY_LOGS": the device logs
  std::string path;
  bool compressed = false;
  bool archived = false;
};

// Every answer goes to `answers`, in order, on the calling task.
void Download(const FileRequest& request, const LogFiles& logs, Answers& answers);

}  // namespace agent::files
