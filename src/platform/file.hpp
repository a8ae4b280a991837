// Whole-file helpers. Every descriptor they open is close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::platform {

// The whole content of a file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Opens the file for reading and writing, creating it (0666 less the umask) or emptying it.
Result<void> TouchFile(const std::string& path);

// Replaces the whole file atomically: a reader sees the old or the new content, and so does the
// file after a power cut. The data goes to a fresh temporary file beside the path, is synced,
// takes the old file's permission bits (or `mode` less the umask for a new file) and is renamed
// over the path; the directory is synced last. On failure the temporary file is removed and the
// old file is left as it was.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Removes what WriteFileAtomic of `path` left behind when its process died half-way: its
// temporary files. Only for a path that nobody else is writing now (at start-up). Gives the count.
int RemoveStaleTemporaries(const std::string& path);

}  // namespace agent::platform
