// Access to the device's configuration store: a public file and a private file beside it, read and
// written only through the device's configuration tool. The store reads and writes whole
// configuration maps, watches the store directory for changes made by other programs, and carries
// the cloud-connect flag.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "msg/message.hpp"
#include "platform/error.hpp"
#include "platform/io_loop.hpp"

namespace agent::cfg {

// Section name -> key -> value.
using ConfigMap = std::map<std::string, std::map<std::string, std::string>>;

enum class FileEventType { FileModified = 0, FileCreated = 1, FileDeleted = 2, FileRenamed = 3 };

using FileEventCallback = std::function<void(FileEventType)>;

class ConfigFile {
 public:
  virtual ~ConfigFile() = default;

  // Appends a change handler. Handlers run one after another in order of registration, while the
  // event lock is held, on a dispatch thread ("cfgwatch") that exists only while there is
  // something to dispatch. A handler may block for a while (it delays later dispatches, never
  // the watch) and may call StartWatch or StopWatch, but not AddEventHandler.
  virtual void AddEventHandler(FileEventCallback cb) = 0;
  virtual bool IsCloudConnectEnabled() const = 0;
  // The whole configuration, private entries merged over the public ones.
  virtual Result<ConfigMap> Read() const = 0;
  virtual void SetCloudConnectStatus(bool status) = 0;
  // Starts watching the store directory on the I/O loop (nothing if already watching).
  virtual void StartWatch() = 0;
  // Ends the watch; changes not yet dispatched and changes made while stopped cause no handler
  // call. Waits for a dispatch in progress, unless called from a handler.
  virtual void StopWatch() = 0;
  // Sets every entry of the map in the store (private keys through the private file) and saves.
  // The map is the whole configuration. A map that could not come back through Read as it went in
  // (an entry that CheckEntry refuses, a line or a file longer than Read takes) is refused whole,
  // before the tool runs: nothing is written.
  virtual Result<void> Write(const ConfigMap& data) = 0;
};

struct Options {
  // Events are dispatched once this long has passed without any further event.
  std::chrono::milliseconds quiet_period{1000};
};

// A store over the public file `path` and "private.cfg" in the same directory, watched on `loop`
// (which must outlive the store). Fails with "Failed to read file <path>" when either file cannot
// be read (the public one is checked first).
Result<std::unique_ptr<ConfigFile>> NewConfigFile(const std::string& path, platform::IoLoop& loop,
                                                  Options options = {});

// The store text format: one "section/key=value" per line.

// Longest line accepted from the tool, its line end included.
inline constexpr size_t kMaxLineLength = 64 * 1024;
// Longest text accepted from the tool (what the process runner captures at most).
inline constexpr size_t kMaxStoreText = 1 << 20;

// Whether an entry goes through the store text format and comes back as it went in: no line feed,
// carriage return or NUL anywhere, no "=" in the key and no "/" in the section. The error, which
// begins "Invalid data: ", names the entry with its control characters escaped.
Result<void> CheckEntry(std::string_view section, std::string_view key, std::string_view value);

// Parses the tool's output. Fails on the first line without "/" or "=", naming it; a line of
// the private file (`private_text`) is named by its number only.
Result<ConfigMap> ParseStoreText(std::string_view text, bool private_text = false);

// Whether section/key lives in the private file ("web/pass", "web/uname"): the one list, which
// also decides what log lines mask (msg::MaskPrivateEntries).
using msg::IsPrivateEntry;

}  // namespace agent::cfg
