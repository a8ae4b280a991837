// Whole-file helpers. Every descriptor they open is close-on-exec.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace agent::platform {

// The whole content of a file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Opens the file for reading and writing, creating it (0666 less the umask) or emptying it.
Result<void> TouchFile(const std::string& path);

}  // namespace agent::platform
