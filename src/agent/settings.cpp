#include "agent/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace agent::core {
namespace {

constexpr mode_t kSettingsMode = 0666;

// Writes the default content over the file, creating it if needed. Failures are logged only: the
// load that follows tells whether the file is usable.
void WriteDefaultSettings(const std::string& path) {
  LOG_INFO("Creating the default Ini File");
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kSettingsMode));
  if (!fd) {
    LOG_ERROR("FAILED to create file: ", SysError("open", path, errno));
    return;
  }
  // The umask applies to open only: set the bits again.
  if (::fchmod(fd.get(), kSettingsMode) < 0) LOG_WARNING(SysError("chmod", path, errno));

  if (auto written = platform::WriteAll(fd.get(), kDefaultSettings, path); !written) {
    LOG_ERROR("FAILED to write string: ", written.error());
    return;
  }
  LOG_DEBUG("Number of bytes written to file: ", kDefaultSettings.size());
}

// A settings file that exists and does not parse is the operator's: its bytes are kept as
// "<path>.bad" before the default replaces it. Fails when they cannot be kept, and then the file
// is left as it is; so is one that is there but cannot be read (too large, not a regular file).
Result<void> KeepUnparsableSettings(const std::string& path) {
  auto text = platform::ReadFile(path, kMaxIniFile);
  if (!text) {
    if (platform::IsMissing(path)) return {};  // nothing to keep
    LOG_ERRORF("Settings file {} cannot be read ({}); leaving it as it is", path, text.error());
    return Fail(text.error());
  }
  auto parsed = ParseIni(*text);
  if (parsed) return {};
  const std::string bad = path + ".bad";
  // The line is named by its number only: the file may hold a password.
  LOG_WARNINGF("Settings file {} does not parse ({}); keeping its content as {}", path, parsed.error(), bad);
  if (auto kept = platform::WriteFileAtomic(bad, *text, 0600); !kept) {
    LOG_ERRORF("Failed to keep the settings file {} as {}: {}; leaving it as it is", path, bad, kept.error());
    return Fail(kept.error());
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<IniFile>> OpenSettingsFile(const std::string& path, platform::IoLoop& loop) {
  auto file = NewIniFile(path, loop);
  if (file) return file;
  LOG_WARNINGF("INI file not found - adding default file: {}", file.error());

  if (auto kept = KeepUnparsableSettings(path); !kept) {
    return Fail(fmt::format("FAILED to add and read INI file err: {}", kept.error()));
  }
  WriteDefaultSettings(path);

  file = NewIniFile(path, loop);
  if (!file) {
    LOG_ERROR("FAILED to add and read INI file err: ", file.error());
    return Fail(fmt::format("FAILED to add and read INI file err: {}", file.error()));
  }
  return file;
}

std::string VpnAdminPassword(const IniFile& settings) { return settings.ReadKey("VPN", "AdminPassword", ""); }

}  // namespace agent::core
