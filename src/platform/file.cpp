#include "platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace agent::platform {

Result<InputFile> OpenInputFile(const std::string& path, std::optional<mode_t> create) {
  // Non-blocking: opening a FIFO waits for a writer, and a device may wait for its line; neither
  // may hold the agent. It makes no difference to reading a regular file.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  InputFile file{path, UniqueFd(::open(path.c_str(), flags, create.value_or(0))), {}};
  if (!file.fd) return Fail(SysError("open", path, errno));
  if (::fstat(file.fd.get(), &file.st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(file.st.st_mode)) return Fail(SysError("open", path, EISDIR));
  if (!S_ISREG(file.st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  return file;
}

Result<std::string> ReadAt(const InputFile& file, off_t offset, size_t limit) {
  std::string out;
  // Room for what the file says it holds (nothing for /proc and /sys files), never past the limit.
  const off_t size = file.st.st_size;
  if (size > offset) out.reserve(std::min(static_cast<size_t>(size - offset), limit));
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::pread(file.fd.get(), buf, std::min(sizeof buf, limit - out.size()),
                              offset + static_cast<off_t>(out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Fail(SysError("read", file.path, errno));
    }
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto file = OpenInputFile(path);
  if (!file) return Fail(file.error());
  const auto too_large = [&] { return Fail(SysError("read", path, EFBIG)); };
  if (file->st.st_size > 0 && static_cast<uintmax_t>(file->st.st_size) > limit) return too_large();
  auto content = ReadAt(*file, 0, limit);
  if (!content || content->size() < limit) return content;
  // Exactly `limit` bytes so far: the file is too large when one more byte follows (a file that
  // reports no size, or one that grew since it was opened).
  char more = 0;
  ssize_t n = 0;
  while ((n = ::pread(file->fd.get(), &more, 1, static_cast<off_t>(limit))) < 0 && errno == EINTR) {
  }
  if (n < 0) return Fail(SysError("read", path, errno));
  if (n > 0) return too_large();
  return content;
}

bool IsMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<void> TouchFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return Fail(SysError("open", path, errno));
  return {};
}

namespace {

// ".<name>.<12 random hex digits>" in the directory of `path`.
std::string TemporaryName(const std::string& path) {
  std::uint8_t bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::uint64_t counter = 0;
    const std::uint64_t fallback = (static_cast<std::uint64_t>(::getpid()) << 24) ^ ++counter;
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(fallback >> (8 * i));
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string out = dir + "." + name + ".";
  constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file: created exclusively, so it is never someone else's file.
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = TemporaryName(path);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Fail(SysError("open", tmp, errno));

  Result<void> result = WriteAll(fd.get(), data, tmp);
  if (result && ::fsync(fd.get()) != 0) result = Fail(SysError("sync", tmp, errno));
  if (result) {
    // The old file's permission bits (and owner, where we may set it) stay with the path.
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      (void)!::fchown(fd.get(), old.st_uid, old.st_gid);  // only root may; others keep their own
      if (::fchmod(fd.get(), old.st_mode & 07777) != 0) result = Fail(SysError("chmod", tmp, errno));
    }
  }
  if (result && ::close(fd.release()) != 0) result = Fail(SysError("close", tmp, errno));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) result = Fail(SysError("rename", path, errno));
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }

  // The rename itself reaches the disk with the directory. The new content is in place whatever
  // this gives, so a failure here (a file system without directory sync) is not reported.
  if (UniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)::fsync(dir.get());
  }
  return {};
}

int RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = DirectoryOf(path);
  const std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) continue;
    if (name.substr(prefix.size()).find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    if (::unlinkat(::dirfd(listing.get()), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace agent::platform
