// Client data frames as the agent writes them: header, masking key and masked payload in one
// pass, straight into the transport's gather buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agent::net {

// The length of one whole masked frame carrying `payload` bytes.
constexpr size_t MaskedFrameSize(size_t payload) {
  return 2 + (payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8) + 4 + payload;
}

// Writes one final, masked text or binary frame carrying `payload` to `out`, which has room for
// MaskedFrameSize(payload.size()) bytes; returns the bytes written.
size_t PutMaskedFrame(uint8_t* out, std::string_view payload, bool binary, std::array<uint8_t, 4> key);

// Copies `n` bytes from `in` to `out` masked with `key` (byte i with key[i % 4]); `out` may be
// `in` itself.
void MaskBytes(uint8_t* out, const uint8_t* in, size_t n, std::array<uint8_t, 4> key);

// Masking keys: unpredictable, as a client's must be, drawn from OpenSSL's generator a few dozen
// at a time.
class MaskKeys {
 public:
  std::array<uint8_t, 4> Next();

 private:
  static constexpr size_t kBatch = 64;
  std::array<uint8_t, 4 * kBatch> pool_{};
  size_t next_ = sizeof(pool_);
};

}  // namespace agent::net
