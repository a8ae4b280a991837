// The device logs as one download: the log script's output, then the rotated log files from the
// oldest to the newest, then the current log.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cfg/config_file.hpp"
#include "files/readers.hpp"
#include "platform/error.hpp"

namespace agent::files {

// The name under which the logs are downloaded.
inline constexpr std::string_view kLogsDownloadName = "messages.txt";
// More rotated files than this are not looked for, whatever the configuration says.
inline constexpr int kMaxLogFiles = 1000;

// One log file by index: -1 is the current log ("messages"), N the rotated one "messages.N".
struct LogFile {
  int index = -1;
  std::string Filename() const;
  // In the log directory.
  std::string Path() const;
};

// The number of rotated log files, from the configuration ("lognumfiles" of section "module").
class LogFiles {
 public:
  // Reads the number now and again after every change of the configuration. The store must not
  // outlive this object's use by its handlers: both live for the whole run.
  void InitLogFiles(cfg::ConfigFile& store);
  // Reads the number from the configuration; a failing read, a missing value or one that is not
  // a decimal integer leaves it as it was.
  void Update(const cfg::ConfigFile& store);

  int Count() const { return count_.load(); }
  // The oldest rotated file first, the current one last: N-1, ..., 0, -1.
  std::vector<LogFile> ListLogFiles() const;

 private:
  std::atomic<int> count_{0};
};

// Runs the log script (a failure or an exit status other than 0 is returned) and gives its output
// followed by the log files of ListLogFiles, each opened when reading reaches it; a file that
// cannot be opened reads as empty.
Result<std::unique_ptr<ReadCloser>> OpenLogs(const LogFiles& logs);

}  // namespace agent::files
