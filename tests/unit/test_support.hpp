// Pieces shared by the unit tests: a temporary directory that cleans up after itself (also as the
// simulation root), whole-file text helpers, and a capture of the log output.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

namespace agent::test {

// A fresh directory "/tmp/<prefix>.XXXXXX", removed with everything in it when the owner goes.
// It is kept short on purpose, so that unix socket paths under it fit.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string pattern = "/tmp/" + std::string(prefix) + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A temporary directory that is the simulation root for as long as it lives.
class SimRoot : public TempDir {
 public:
  explicit SimRoot(std::string_view prefix) : TempDir(prefix) { paths::SetSysrootForTesting(string()); }
  ~SimRoot() { paths::SetSysrootForTesting(""); }
};

// The whole content of a file, "" when it cannot be read.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content of a file, creating it.
inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Whether the tests run under user-mode emulation: scripts/cross-test.sh sets
// AGENT_UNDER_EMULATION=1 when it runs the tests of an ARM build under qemu-user. Tests of what
// qemu-user does not emulate skip themselves then, saying why.
inline bool UnderEmulation() {
  const char* value = std::getenv("AGENT_UNDER_EMULATION");
  return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

// Waits for work that runs many child processes last this many times longer under emulation.
inline int EmulationSlowdown() { return UnderEmulation() ? 5 : 1; }

// The descriptors open in this process; with `inheritable`, only those a child would inherit.
inline std::set<int> OpenFds(bool inheritable = false) {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    if (!inheritable || (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  if (d != nullptr) closedir(d);
  return fds;
}

// The name of a thread of this process, as /proc/self/task/<tid>/comm has it.
inline std::string ThreadName(const std::filesystem::path& task) {
  std::string name = ReadText(task / "comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The names of the threads the code under test started, one entry per thread. The agent's thread
// helper names every thread before it hands it over; the test's own threads and those of a
// sanitizer or an emulator keep the name of the process's first thread and are left out.
inline std::multiset<std::string> AgentThreads() {
  const std::string first = ThreadName(std::filesystem::path("/proc/self/task") / std::to_string(::getpid()));
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ended meanwhile has no name left to read.
    if (std::string name = ThreadName(task.path()); !name.empty() && name != first) names.insert(std::move(name));
  }
  return names;
}

// The threads of this process named `name`.
inline size_t Threads(std::string_view name) { return AgentThreads().count(std::string(name)); }

// Points the logger at an in-memory file for as long as it lives; the logger is reset afterwards.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "memfd_create");
    log::InitLogger({.to_stdout = true, .out_fd = fd_.get()});
  }
  ~LogCapture() { log::ResetForTesting(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far.
  std::string Text() const { return platform::ReadFile("/proc/self/fd/" + std::to_string(fd_.get()), SIZE_MAX).value(); }

 private:
  platform::UniqueFd fd_;
};

// Whether the condition holds within the timeout, checked every few milliseconds: for what
// another thread or process brings about in its own time.
template <class Predicate>
bool Eventually(Predicate&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  for (const auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (condition()) return true;
  }
  return condition();
}

// Whether the condition holds all through the duration, checked every few milliseconds: for what
// must not happen within a time. False at the first check that fails, without waiting further.
template <class Predicate>
bool Consistently(Predicate&& condition, std::chrono::milliseconds duration) {
  for (const auto until = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (!condition()) return false;
  }
  return condition();
}

}  // namespace agent::test
