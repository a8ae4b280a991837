#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fd.hpp"

extern char** environ;

namespace agent::platform {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::string> ProgramPath(const Command& cmd) {
  if (cmd.argv.empty()) return Fail("exec: no command");
  return cmd.search_path ? LookPath(cmd.argv[0]) : cmd.argv[0];
}

// posix_spawn attributes and file actions for one child. The child starts with no blocked
// signals and the default action for SIGPIPE, whatever the agent set up for itself.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void Dup(const UniqueFd& fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd.get(), target); }
  void DevNull(int target, int flags) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }

  Result<pid_t> Start(const std::string& path, const Command& cmd) {
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, cmd.dir.c_str());
    std::vector<char*> argv = Pointers(cmd.argv);
    std::vector<char*> envp;
    char** env = environ;
    if (cmd.env) {
      envp = Pointers(*cmd.env);
      env = envp.data();
    }
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), env); rc != 0) {
      return Fail(SysError("fork/exec", path, rc));
    }
    return pid;
  }

 private:
  static std::vector<char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Blocks SIGPIPE on this thread while it feeds a child, so that a child which stops reading
// gives EPIPE rather than ending the agent; a SIGPIPE raised meanwhile is discarded.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    was_pending_ = Pending();
  }
  ~SigpipeBlock() {
    if (!was_pending_ && Pending()) {
      const timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool Pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// Feeds the input and collects both outputs at once, so that no pipe can fill up and stall the
// child. Returns when both outputs are at their end; all descriptors are closed on return.
void Exchange(UniqueFd in, std::string_view input, UniqueFd out, UniqueFd err, Finished& done) {
  SigpipeBlock block;
  if (input.empty()) in.reset();
  if (in) fcntl(in.get(), F_SETFL, O_NONBLOCK);
  std::array<pollfd, 3> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}}};
  std::string* sinks[2] = {&done.out, &done.err};
  std::array<char, 16384> buf;
  size_t written = 0;
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = write(in.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // EPIPE: the child stopped reading, which ends its input like the last byte does.
      if (written == input.size() || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        in.reset();
        fds[2].fd = -1;
      }
    }
  }
}

Result<void> Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError("wait", errno));
  }
  if (std::string text = DescribeWaitStatus(status); !text.empty()) return Fail(std::move(text));
  return {};
}

// 0 when the path names an executable file, else the errno that explains why not.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode) || access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

std::string_view SignalName(int sig) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  return sig > 0 && sig < static_cast<int>(std::size(kNames)) ? kNames[sig] : "";
}

}  // namespace

Finished Run(const Command& cmd) {
  Finished done;
  auto fail = [&](Error e) {
    done.status = Fail(std::move(e));
    return std::move(done);
  };
  auto path = ProgramPath(cmd);
  if (!path) return fail(path.error());
  auto out = MakePipe();
  auto err = MakePipe();
  auto in = cmd.input ? MakePipe() : Result<Pipe>(Pipe{});
  for (auto* p : {&out, &err, &in}) {
    if (!*p) return fail(p->error());
  }

  SpawnSetup setup;
  if (cmd.input) {
    setup.Dup(in->read, STDIN_FILENO);
  } else {
    setup.DevNull(STDIN_FILENO, O_RDONLY);
  }
  setup.Dup(out->write, STDOUT_FILENO);
  setup.Dup(err->write, STDERR_FILENO);
  auto pid = setup.Start(*path, cmd);
  // The child holds its own copies; ours must go so that the outputs reach their end.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!pid) return fail(pid.error());

  Exchange(std::move(in->write), cmd.input.value_or(""), std::move(out->read), std::move(err->read), done);
  done.status = Wait(*pid);
  return done;
}

Result<pid_t> Spawn(const Command& cmd) {
  auto path = ProgramPath(cmd);
  if (!path) return Fail(path.error());
  SpawnSetup setup;
  setup.DevNull(STDIN_FILENO, O_RDONLY);
  setup.DevNull(STDOUT_FILENO, O_WRONLY);
  setup.DevNull(STDERR_FILENO, O_WRONLY);
  auto pid = setup.Start(*path, cmd);
  if (!pid) return pid;
  try {
    std::thread([child = *pid] {
      int status;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without a reaper the child would stay a zombie: better not to leave it running.
    kill(*pid, SIGKILL);
    (void)Wait(*pid);
    return Fail(fmt::format("fork/exec {}: {}", *path, e.what()));
  }
  return pid;
}

std::string DescribeWaitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return WEXITSTATUS(wstatus) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(wstatus));
  }
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    std::string_view name = SignalName(sig);
    std::string text = name.empty() ? fmt::format("signal: signal {}", sig) : fmt::format("signal: {}", name);
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", wstatus);
}

std::vector<std::string> EnvironWith(const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (int e = CheckExecutable(name); e != 0) return Fail(SysError(fmt::format("exec: {:?}", name), e));
    return name;
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env ? env : "";
  for (size_t start = 0; !path.empty();) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon - start);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);  // empty entry: "."
    if (CheckExecutable(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Fail(fmt::format("exec: {:?}: executable file not found in $PATH", name));
}

void IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace agent::platform
