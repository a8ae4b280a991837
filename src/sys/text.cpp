#include "sys/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace agent::sys {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

RE2::Options TextPatternOptions() {
  RE2::Options options(RE2::Latin1);
  options.set_max_mem(256 << 10);
  return options;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace agent::sys
