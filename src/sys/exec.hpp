// The runner of device tools that other components share: runs a program directly (no shell),
// waits for it and gives its standard output.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace agent::sys {

// Runs program `c` with the arguments `arg` and returns its whole standard output, or the start
// failure / exit error ("exit status 1") with the output dropped. A program name without a slash
// is looked up on PATH. With `secret`, the debug lines leave out the arguments and the output
// (the password script takes and prints passwords).
Result<std::string> ExecuteCmd(const std::string& c, const std::vector<std::string>& arg, bool secret = false);

}  // namespace agent::sys
