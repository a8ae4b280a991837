// Every byte the agent sends to the service passes through the masking loop below once, so this
// file is compiled fully optimised whatever the build type (net/CMakeLists.txt): the loop then
// works 16 bytes at a time.
#include "net/frame.hpp"

#include <cstring>

#include <sys/random.h>

#include <openssl/rand.h>

namespace agent::net {

size_t PutMaskedFrame(uint8_t* out, std::string_view payload, bool binary, std::array<uint8_t, 4> key) {
  const size_t n = payload.size();
  size_t at = 0;
  out[at++] = 0x80 | (binary ? 0x2 : 0x1);  // FIN and the opcode
  if (n < 126) {
    out[at++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 0xFFFF) {
    out[at++] = 0x80 | 126;
    out[at++] = static_cast<uint8_t>(n >> 8);
    out[at++] = static_cast<uint8_t>(n);
  } else {
    out[at++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift);
  }
  std::memcpy(out + at, key.data(), key.size());
  at += key.size();

  MaskBytes(out + at, reinterpret_cast<const uint8_t*>(payload.data()), n, key);
  return at + n;
}

void MaskBytes(uint8_t* out, const uint8_t* in, size_t n, std::array<uint8_t, 4> key) {
  // The key repeated over a word: byte i is masked with key[i % 4] either way.
  uint8_t wide[8];
  std::memcpy(wide, key.data(), 4);
  std::memcpy(wide + 4, key.data(), 4);
  uint64_t k;
  std::memcpy(&k, wide, sizeof(k));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v ^= k;
    std::memcpy(out + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 3];
}

std::array<uint8_t, 4> MaskKeys::Next() {
  if (next_ == pool_.size()) {
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
      // OpenSSL's generator failed (it does not once seeded): the kernel's.
      if (getrandom(pool_.data(), pool_.size(), 0) != static_cast<ssize_t>(pool_.size())) ++pool_[0];
    }
    next_ = 0;
  }
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), pool_.data() + next_, 4);
  next_ += 4;
  return key;
}

}  // namespace agent::net
