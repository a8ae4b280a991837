// Temporary: writes every message to standard error until the system-log writer lands.
#include "log/log.hpp"

#include <cstdio>

namespace agent::log {
void InitLogger(const Options&) {}
void Write(Level, std::string_view file, int line, std::string_view text) {
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  fmt::print(stderr, "{}:{} {}\n", file, line, text);
}
void AddSecret(std::string_view) {}
std::string Redact(std::string_view text) { return std::string(text); }
void LibraryLog(Level, std::string_view) {}
void ResetForTesting() {}
}  // namespace agent::log
