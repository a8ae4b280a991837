// Standard Base64 (RFC 4648, with padding), the one encoder of the agent.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::platform {

std::string Base64Encode(std::string_view data);
// Fails on anything but well-formed padded Base64 ("illegal base64 data").
Result<std::string> Base64Decode(std::string_view text);

}  // namespace agent::platform
