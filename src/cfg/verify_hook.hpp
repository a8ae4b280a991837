// The process-wide hook through which the configuration part re-runs the cloud-connect check
// (for instance after a deactivation has set "cloudmanaged" to "false"). Empty until the
// cloud-connect switch is installed at start-up.
#pragma once

#include <functional>
#include <mutex>

#include "platform/error.hpp"

namespace agent::cfg {

using VerifyFn = std::function<Result<void>()>;

namespace detail {
inline std::mutex& VerifyMutex() {
  static std::mutex m;
  return m;
}
inline VerifyFn& VerifyHook() {
  static VerifyFn hook;
  return hook;
}
}  // namespace detail

inline void SetVerifyCloudConnect(VerifyFn fn) {
  std::lock_guard lock(detail::VerifyMutex());
  detail::VerifyHook() = std::move(fn);
}

// The installed check-and-forward operation, or an empty function.
inline VerifyFn VerifyCloudConnect() {
  std::lock_guard lock(detail::VerifyMutex());
  return detail::VerifyHook();
}

}  // namespace agent::cfg
