// What the fuzz targets share: quiet logs and the splitting of an input into chunks.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "log/log.hpp"

namespace agent::fuzz {

// Log lines are formatted and redacted as in the agent, then dropped.
inline void QuietLogs() {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::InitLogger({.to_stdout = true, .out_fd = null_fd, .err_fd = null_fd});
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The bytes of an input as a peer might deliver them: the first byte sets the largest chunk
// (0: everything at once) and seeds the chunk sizes; the rest is the stream.
class Chunks {
 public:
  Chunks(const uint8_t* data, size_t size) {
    if (size == 0) return;
    largest_ = data[0];
    state_ = data[0] * 2654435761u + 1;
    rest_ = Text(data + 1, size - 1);
  }

  std::string_view Stream() const { return rest_; }

  std::optional<std::string_view> Next() {
    if (rest_.empty()) return std::nullopt;
    size_t n = rest_.size();
    if (largest_ != 0) {
      state_ = state_ * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state_ >> 16) % largest_);
    }
    const std::string_view chunk = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return chunk;
  }

 private:
  std::string_view rest_;
  uint32_t largest_ = 0;
  uint32_t state_ = 0;
};

}  // namespace agent::fuzz

// Every target sets the logs up once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  return 0;
}
