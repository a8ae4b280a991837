// The one process runner of the agent. Programs are started directly from an argument vector,
// never through a shell; standard input can be fed, standard output and error are captured, and
// the exit status becomes an error in the familiar form ("exit status 1", "signal: killed").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace agent::platform {

struct Command {
  std::vector<std::string> argv;                    // argv[0] is the program
  std::optional<std::string> input;                 // fed to standard input, which is then closed
  std::string dir;                                  // working directory; empty: the agent's own
  std::optional<std::vector<std::string>> env;      // whole environment ("K=V"); none: the agent's own
  bool search_path = false;                         // look argv[0] up on PATH
};

struct Finished {
  std::string out;       // captured standard output
  std::string err;       // captured standard error
  Result<void> status;   // start failure, "exit status N" or "signal: <name>"
};

// Runs the command to its end.
Finished Run(const Command& cmd);

// Starts the command without waiting for it. Its standard input, output and error are /dev/null;
// the child is reaped in the background so that nothing is left behind.
Result<pid_t> Spawn(const Command& cmd);

// The text of a wait status: "exit status N", "signal: killed", ... (empty for exit status 0).
std::string DescribeWaitStatus(int wstatus);

// The agent's environment with NAME=value replacing any earlier NAME.
std::vector<std::string> EnvironWith(const std::string& name, const std::string& value);

// Looks a program up on PATH, as a shell would; the error mirrors the shell's wording.
Result<std::string> LookPath(const std::string& name);

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process.
// The agent calls it once at start-up; children still start with the default action.
void IgnoreSigpipe();

}  // namespace agent::platform
