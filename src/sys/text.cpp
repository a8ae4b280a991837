#include "sys/text.hpp"

namespace agent::sys {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

RE2::Options TextPatternOptions() {
  RE2::Options options(RE2::Latin1);
  options.set_max_mem(256 << 10);
  return options;
}

}  // namespace agent::sys
