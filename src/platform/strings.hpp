// Small text helpers shared by the readers of device files and tool output.
#pragma once

#include <string_view>

namespace agent::platform {

// `s` without the ASCII white space at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace agent::platform
