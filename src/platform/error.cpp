#include "platform/error.hpp"

#include <cstring>

namespace agent {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

Error SysError(std::string_view op, int errnum) {
  return Error(fmt::format("{}: {}", op, std::strerror(errnum)));
}

}  // namespace agent
