/*
 * Puts device paths under one process-wide root, read from the environment at first use and
 * guarded by a mutex.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <mutex>

namespace agent::paths {
namespace {

std::mutex& RootMutex() {
  static std::mutex m;
  return m;
}

// Call with RootMutex held. A value of "/sim/" is kept as "/sim", so "/proc" resolves to
// "/sim/proc".
std::string& Root() {
  static std::string root = [] {
    const char* env = std::getenv("AGENT_SYSROOT");
    std::string r = env ? env : "";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }();
  return root;
}

}  // namespace

std::string Sysroot() {
  std::lock_guard lock(RootMutex());
  return Root();
}

std::string Resolve(std::string_view device_path) {
  std::lock_guard lock(RootMutex());
  std::string out = Root();
  // No separator is added, so device_path must bring its leading slash.
  out.append(device_path);
  return out;
}

void SetSysrootForTesting(std::string root) {
  std::lock_guard lock(RootMutex());
  Root() = std::move(root);
}

}  // namespace agent::paths
