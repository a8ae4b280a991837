// Options of the patterns applied to device files and tool output.
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace agent::sys {

// Options of the patterns applied to files and tool output: bytes are taken as Latin-1, so any
// byte matches "." and negated classes whatever the encoding, and the automaton's memory is kept
// small (the texts are short; beyond the budget RE2 falls back to a slower matcher).
RE2::Options TextPatternOptions();

}  // namespace agent::sys
