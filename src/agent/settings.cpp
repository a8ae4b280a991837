#include "agent/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.hpp"
#include "platform/fd.hpp"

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

  size_t written = 0;
  while (written < kDefaultSettings.size()) {
    ssize_t n = ::write(fd.get(), kDefaultSettings.data() + written, kDefaultSettings.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("FAILED to write string: ", SysError("write", path, errno));
      break;
    }
    written += static_cast<size_t>(n);
  }
  LOG_DEBUG("Number of bytes written to file: ", written);
}

}  // namespace

Result<std::shared_ptr<IniFile>> OpenSettingsFile(const std::string& path, platform::IoLoop& loop) {
  auto file = NewIniFile(path, loop);
  if (file) return file;
  LOG_WARNINGF("INI file not found - adding default file: {}", file.error());

  WriteDefaultSettings(path);

  file = NewIniFile(path, loop);
  if (!file) {
    LOG_ERROR("FAILED to add and read INI file err: ", file.error());
    return Fail(fmt::format("FAILED to add and read INI file err: {}", file.error()));
  }
  return file;
}

}  // namespace agent::core
