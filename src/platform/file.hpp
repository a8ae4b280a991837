// File helpers: the one way the agent reads local files (device files, its own state files), and
// the writer of its state files. Every descriptor they open is close-on-exec.
//
// Whatever a local file turns out to be, reading it never blocks and never takes more memory than
// its reader allows: files are opened non-blocking (a FIFO or a device node in a file's place
// cannot hold the caller), only a regular file is read, and never past the reader's limit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace agent::platform {

// A regular file opened for reading, with its status as it was when opened.
struct InputFile {
  std::string path;
  UniqueFd fd;
  struct stat st{};
};

// Opens a local file for reading without blocking, and only when it is a regular file. With
// `create`, a missing file is made empty with those permission bits (less the umask). Errors read
// "open <path>: <reason>"; something other than a regular file gives "open <path>: is a directory"
// or "open <path>: not a regular file".
Result<InputFile> OpenInputFile(const std::string& path, std::optional<mode_t> create = std::nullopt);

// Reads from `offset` up to `limit` bytes (fewer at the end of the file) with pread, so that a file
// cut short meanwhile gives a short read, never a fault. Errors read "read <path>: <reason>".
Result<std::string> ReadAt(const InputFile& file, off_t offset, size_t limit);

// The whole content of a local file of at most `limit` bytes (opened as OpenInputFile does). A
// longer file is refused, without reading past the limit: "read <path>: file too large".
Result<std::string> ReadFile(const std::string& path, size_t limit);

// True when nothing is found at `path` (a missing file, or a link to one), as opposed to
// something that is there but cannot be read.
bool IsMissing(const std::string& path);

// Opens the file for reading and writing, creating it (0666 less the umask) or emptying it.
Result<void> TouchFile(const std::string& path);

// Replaces the whole file atomically: a reader sees the old or the new content, and so does the
// file after a power cut. The data goes to a fresh temporary file beside the path, is synced,
// takes the old file's permission bits (or `mode` less the umask for a new file) and is renamed
// over the path; the directory is synced last. On failure the temporary file is removed and the
// old file is left as it was.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Writes all of `data` to `fd`, going on after short writes and interruptions; `path` names the
// file in the error.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path);
// Removes what WriteFileAtomic of `path` left behind when its process died half-way: its
// temporary files. Only for a path that nobody else is writing now (at start-up). Gives the count.
int RemoveStaleTemporaries(const std::string& path);

}  // namespace agent::platform
