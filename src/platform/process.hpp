// The one process runner of the agent. Programs are started directly from an argument vector,
// never through a shell; standard input can be fed, standard output and error are captured, and
// the exit status becomes an error in the familiar form ("exit status 1", "signal: killed").
//
// Every child runs in a process group of its own and inherits no descriptor above 2. A run has a
// deadline and a cap on captured output; past either, the child's whole group is killed. Run
// waits for its own child in the calling thread; children started by Spawn are reaped by one
// reaper on the I/O loop (StartChildReaper), or, until there is one, at the next Run or Spawn.
// Running out of descriptors, processes or memory gives an error value, never an exception.
//
// The end of a child is seen through its pidfd (Linux 5.3 and later). Where the kernel has none
// (pidfd_open gives ENOSYS), a SIGCHLD handler wakes whoever waits for a child (a Run, the reaper
// on the I/O loop, EndChildren), which then looks which children have ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace agent::platform {

class IoLoop;

// The deadline of a device tool unless the caller sets its own.
inline constexpr std::chrono::milliseconds kDefaultRunTimeout = std::chrono::seconds(60);
// Standard output and error captured together beyond this end the run.
inline constexpr size_t kDefaultMaxOutput = 1 << 20;

struct Command {
  std::vector<std::string> argv{};                  // argv[0] is the program
  std::optional<std::string> input{};               // fed to standard input, which is then closed
  std::string dir{};                                // working directory; empty: the agent's own
  std::optional<std::vector<std::string>> env{};    // whole environment ("K=V"); none: the agent's own
  bool search_path = false;                         // look argv[0] up on PATH
  // Arguments after argv[0] that must not show in any log line. The runner itself never puts
  // arguments into its errors; callers that log a command check this first.
  bool secret_args = false;
  // Run: past this the child's process group is killed ("timed out after 30s: signal: killed").
  std::chrono::milliseconds timeout = kDefaultRunTimeout;
  // Run: captured standard output and error together (and a pending line of on_line) may not
  // exceed this; beyond it the group is killed ("output exceeds 1048576 bytes").
  size_t max_output = kDefaultMaxOutput;
  // Run: when set, standard output is handed over line by line as it arrives, without the
  // newline, a last unterminated line too, and is not captured. Called on the thread of Run.
  std::function<void(std::string_view line)> on_line{};
  // Run: when set, standard output is handed over in pieces as it arrives, neither captured nor
  // counted against max_output. An error it returns ends the run: the group is killed and the
  // run fails with that error's text ("download exceeds 10 bytes: signal: killed").
  std::function<Result<void>(std::string_view data)> on_output{};
  // Run: standard error goes to /dev/null; for output nobody reads (a download's progress).
  bool discard_err = false;
  // Spawn: the child gets a session of its own and EndChildren leaves it running (the agent's own
  // restart, which stops the agent on its way). While the agent runs it is reaped like any other.
  bool detached = false;
  // Spawn: the path of a pseudo-terminal's slave side. The child gets a session of its own with
  // that terminal as its controlling terminal and as standard input, output and error.
  std::string terminal;
  // Spawn: called with the child's wait status once it has been reaped: on the I/O loop when a
  // reaper watches it, else on the thread that reaps it (a later Run or Spawn, EndChildren).
  std::function<void(int wstatus)> on_exit;
};

struct Finished {
  std::string out;       // captured standard output
  std::string err;       // captured standard error
  Result<void> status;   // start failure, "exit status N" or "signal: <name>"
  // The same end as numbers, for callers that act on it: the exit status (0 on success) or the
  // signal that ended the child. Neither is set when the child did not start or the run was cut
  // short (deadline, output cap, stop), where the status names the cause first.
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// Runs the command to its end: the child has exited and its outputs are at their end, or the
// deadline or the output cap ended it, or EndChildren did.
Finished Run(const Command& cmd);

// Starts the command without waiting for it (timeout, max_output, input, on_line, on_output and
// discard_err do not apply). Its standard input, output and error are /dev/null (or its terminal);
// the child is reaped in the background so that nothing is left behind.
Result<pid_t> Spawn(const Command& cmd);

// Sends `sig` to the process group of a child of Spawn (to the child alone while its group is not
// set up yet), as long as the child is not reaped (so that the number cannot belong to another
// process yet). False when it is gone already.
bool SignalChild(pid_t pid, int sig);

// From now on children of Spawn are reaped on `loop` as soon as they end. Called once at
// start-up; EndChildren lets go of the loop again, which must outlive that call. Fails only on a
// kernel without pidfd, when the SIGCHLD handler cannot be set up (no descriptor for its pipe).
Result<void> StartChildReaper(IoLoop& loop);

// Ends every child still running, from Run or Spawn (but a detached one): its process group gets
// SIGTERM, then SIGKILL after `grace`, and it is reaped; a Run waiting for one returns its error
// ("stopped: signal: terminated"). Afterwards Run and Spawn fail with "process runner stopped".
// The agent calls it when it stops; it must not be called on the I/O loop.
void EndChildren(std::chrono::milliseconds grace = std::chrono::seconds(1));

// The first half of EndChildren, which never blocks (the I/O loop may call it): nothing starts
// any more, every child's group gets SIGTERM, and each Run kills its child's group itself once
// `grace` has passed and returns. Children of Spawn are reaped by the reaper or by EndChildren.
void StopChildren(std::chrono::milliseconds grace = std::chrono::seconds(1));

// Lets Run and Spawn start children again after EndChildren.
void ResetChildrenForTesting();

// From now on the ends of new children are seen through SIGCHLD, as on a kernel without pidfd.
void UseChildSignalsForTesting();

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
