// Reader of the agent settings file, an INI file. One reader per file name for the whole process:
// it holds the parsed content under a read-write lock and watches the file, reloading it after
// every write and then calling the callbacks registered for that file, in registration order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/file_watch.hpp"
#include "platform/io_loop.hpp"

namespace agent::core {

// Sections by name, each a map of key to value. Keys before the first section go to section "".
using IniContent = std::map<std::string, std::map<std::string, std::string>>;

// Largest settings file that is read (it holds a few dozen short lines).
inline constexpr size_t kMaxIniFile = 64 * 1024;

// Parses INI text of at most kMaxIniFile bytes: "[section]" lines, "key = value" lines (blanks around "=" dropped), comment
// lines starting with ";" or "#", blank lines. Names are case-sensitive. Any other line is a
// syntax error ("line N: syntax error").
Result<IniContent> ParseIni(std::string_view text);

class IniFile {
 public:
  // Watches on `loop`, which must outlive the reader.
  IniFile(std::string fileName, platform::IoLoop& loop);
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  const std::string& FileName() const { return file_name_; }

  // The value of the key in the section; defaultVal when either is missing or the value is empty.
  std::string ReadKey(const std::string& section, const std::string& key, const std::string& defaultVal) const;

  // Appends a callback for this reader's file, called on the I/O loop after each reload: it must
  // not block.
  void Register(std::function<void()> f);

  // Parses the file and replaces the content, then makes sure a watch runs on the file. A failed
  // load keeps the previous content. A watch that cannot start is tried again on the next load.
  Result<void> Load();

  // Ends the watch; once it returns no callback runs, and no watch starts afterwards.
  void StopWatch();

 private:
  Result<void> loadFailed(const Error& cause) const;
  void startWatch();
  void onEvent(const platform::FileWatch::Event& event);

  const std::string file_name_;
  platform::IoLoop& loop_;

  mutable std::shared_mutex content_lock_;
  IniContent content_;

  std::mutex watch_lock_;
  std::optional<platform::FileWatch> watch_;  // while a watch is active
  bool stopped_ = false;                      // StopWatch was called
  bool written_ = false;  // a write seen since the last reload (loop thread only)
};

// The reader of the file: the one already made for this file name, or a new one, watched on
// `loop`, that is entered only when its first load succeeds. Error: "Unable to load the file
// <fileName>".
Result<std::shared_ptr<IniFile>> NewIniFile(const std::string& fileName, platform::IoLoop& loop);

// Tests: stops every watch and forgets every reader and callback.
void ResetIniFilesForTesting();

}  // namespace agent::core
