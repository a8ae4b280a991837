#include "platform/error.hpp"

#include <cstring>

namespace agent {
namespace {

// errno texts in the familiar lower-case form ("no such file or directory").
std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

Error SysError(std::string_view op, int errnum) {
  return Error(fmt::format("{}: {}", op, ErrnoText(errnum)));
}

}  // namespace agent
