// SHA-0: the Secure Hash Algorithm as first published in FIPS 180 (1993), with a 20-byte digest.
// It differs from SHA-1 only in the message schedule, which has no one-bit rotation. The VPN
// bridge's administrator login proves the password with it; nothing else should use it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace agent::vpn {

using Sha0Digest = std::array<uint8_t, 20>;

Sha0Digest Sha0(std::string_view data);

}  // namespace agent::vpn
