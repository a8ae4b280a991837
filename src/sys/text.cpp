/*
 * Builds RE2 options from the Latin1 preset, with 262144 bytes of memory.
 */
#include "sys/text.hpp"

namespace agent::sys {

RE2::Options TextPatternOptions() {
  RE2::Options options(RE2::Latin1);
  options.set_max_mem(256 << 10);
  return options;
}

}  // namespace agent::sys
