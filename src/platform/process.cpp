#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/fd.hpp"
#include "platform/io_loop.hpp"

extern char** environ;

namespace agent::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// Waits for a child of ours that has ended or was killed, retrying on interruption.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// How the ends of children are seen. With pidfd (Linux 5.3 and later) each child's pidfd becomes
// readable when it ends. Without, a SIGCHLD handler writes a byte to a pipe; whoever waits for a
// child polls that pipe beside the child's own end descriptor and, when it is readable, calls
// NoteEnded, which signals the end descriptor of every child that has ended.
class ChildSignals {
 public:
  // True when the ends of new children are seen through SIGCHLD.
  static bool InUse() { return forced_.load() || PidfdMissing(); }
  static void Force() { forced_.store(true); }

  // Sets up the pipe and the handler once; an error leaves it for the next try.
  static Result<void> Install() {
    std::lock_guard lock(m_);
    if (read_fd_.load() >= 0) return {};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("pipe", errno));
    write_fd_.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    read_fd_.store(fds[0]);  // both ends stay open for good
    return {};
  }

  // The descriptor to poll beside the children's end descriptors; -1 (which poll skips) while
  // SIGCHLD is not in use.
  static int Fd() { return read_fd_.load(); }

  // Empties the pipe. Called before looking at the children, so that a child ending meanwhile
  // leaves a byte behind for the next look.
  static void Drain() {
    char buf[64];
    while (read(read_fd_.load(), buf, sizeof buf) > 0) {
    }
  }

 private:
  static bool PidfdMissing() {
    static const bool missing = [] {
      UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
      return !fd && errno == ENOSYS;
    }();
    return missing;
  }

  static void OnSigchld(int) {
    const int saved = errno;
    const char byte = 0;
    (void)!write(write_fd_.load(std::memory_order_relaxed), &byte, 1);  // a full pipe wakes as well
    errno = saved;
  }

  static inline std::atomic<bool> forced_{false};
  static inline std::mutex m_;
  static inline std::atomic<int> read_fd_{-1};
  static inline std::atomic<int> write_fd_{-1};
};

// A started child: its process id, which is also its process group, and a descriptor that
// becomes readable when it ends. Until it is reaped its number cannot be reused, so signalling
// its group is safe.
struct Child {
  pid_t pid = -1;
  UniqueFd end_fd;         // its pidfd, or an eventfd that NoteEnded signals
  bool by_signal = false;  // end_fd is the eventfd
  bool end_noted = false;  // by_signal: end_fd has been signalled (under the registry's lock)
  bool spawned = false;    // from Spawn: reaped by the reaper, not by a waiting Run
  bool detached = false;   // from Spawn: left running by EndChildren
  bool ending = false;     // from Spawn: EndChildren reaps it, neither the reaper nor a sweep
  std::function<void(int)> on_exit;  // from Spawn: told the wait status once reaped
};

// Tells the owner of a reaped child of Spawn how it ended; called without the registry's lock.
void NotifyExit(const std::shared_ptr<Child>& child, int status) {
  if (child->on_exit) child->on_exit(status);
}

// Every child not reaped yet, and the one reaper of the children of Spawn.
struct Children {
  std::mutex m;
  std::condition_variable gone;  // a child left `all`
  std::map<pid_t, std::shared_ptr<Child>> all;
  bool stopped = false;      // StopChildren ran: nothing starts any more
  milliseconds grace{1000};  // what StopChildren gives a Run's child before killing its group
  IoLoop* reaper = nullptr;  // where the children of Spawn are watched; none: swept by Run and Spawn
  UniqueFd stop_fd;          // readable once StopChildren ran; every Run polls it
  std::mutex reaper_m;       // held while the reaper is set, cleared or handed a child

  // The reaper's watches, one per child of Spawn and one on the SIGCHLD pipe; created and
  // destroyed on the loop only.
  std::mutex watch_m;
  std::map<const Child*, std::unique_ptr<ReadableWatch>> watches;
  std::unique_ptr<ReadableWatch> signal_watch;
};

// Never destroyed: a child may still be reaped while the process exits.
Children& Registry() {
  static Children* children = new Children;
  return *children;
}

bool Registered(Children& r, const std::shared_ptr<Child>& child) {
  auto it = r.all.find(child->pid);
  return it != r.all.end() && it->second == child;
}

// Signals the end descriptor of every child seen through SIGCHLD that has ended. Nothing is
// reaped here: each child is reaped by its owner, as with a pidfd.
void NoteEnded() {
  ChildSignals::Drain();
  Children& r = Registry();
  std::lock_guard lock(r.m);
  for (auto& [pid, child] : r.all) {
    if (!child->by_signal || child->end_noted) continue;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      SignalStopFd(child->end_fd);
      child->end_noted = true;
    }
  }
}

// Waits in poll() for the descriptors, at most `timeout_ms` (-1: no limit), looking at the
// children whenever SIGCHLD arrives; gives poll's result for the other descriptors. `fds` must
// end with a slot for the SIGCHLD pipe, which this fills.
int PollChildren(std::vector<pollfd>& fds, int timeout_ms) {
  const auto until = Clock::now() + milliseconds(timeout_ms);
  for (int wait_ms = timeout_ms;;) {
    fds.back() = {ChildSignals::Fd(), POLLIN, 0};
    const int n = poll(fds.data(), fds.size(), wait_ms);
    if (n > 0 && fds.back().revents != 0) {
      NoteEnded();
      if (n > 1) return n - 1;
      // Only SIGCHLD: a child it ended shows in the next poll, which returns at once.
    } else if (n >= 0 || errno != EINTR) {
      return n;
    }
    if (timeout_ms >= 0) {
      wait_ms = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<milliseconds>(until - Clock::now()).count()));
    }
  }
}

// Reaps the children of Spawn that have ended, when no reaper watches them.
void SweepSpawned() {
  Children& r = Registry();
  std::vector<std::pair<std::shared_ptr<Child>, int>> reaped;
  {
    std::lock_guard lock(r.m);
    if (r.reaper != nullptr) return;
    for (auto it = r.all.begin(); it != r.all.end();) {
      int status = 0;
      if (it->second->spawned && !it->second->ending && waitpid(it->first, &status, WNOHANG) != 0) {
        reaped.emplace_back(std::move(it->second), status);
        it = r.all.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [child, status] : reaped) NotifyExit(child, status);
}

// On the loop: the child of Spawn has ended (its end descriptor is readable). Reaps it and drops
// the watch.
void OnSpawnedEnd(const std::shared_ptr<Child>& child) {
  Children& r = Registry();
  std::optional<int> reaped;
  {
    std::lock_guard lock(r.m);
    if (Registered(r, child) && !child->ending) {
      int status = 0;
      if (waitpid(child->pid, &status, WNOHANG) == 0) return;  // not yet: a spurious wake-up
      r.all.erase(child->pid);
      r.gone.notify_all();
      reaped = status;
    }
  }
  if (reaped) NotifyExit(child, *reaped);
  std::unique_ptr<ReadableWatch> watch;
  {
    std::lock_guard lock(r.watch_m);
    if (auto node = r.watches.extract(child.get())) watch = std::move(node.mapped());
  }
  // Cancels from within the watch's own function, which is allowed; the function and with it
  // the child (and its end descriptor) go once the watch has let go of the descriptor.
  watch.reset();
}

// On the loop: starts watching a child of Spawn, unless it is already reaped or ended.
void WatchSpawned(IoLoop& loop, const std::shared_ptr<Child>& child) {
  Children& r = Registry();
  {
    std::lock_guard lock(r.m);
    if (!Registered(r, child) || r.reaper != &loop) return;
  }
  auto watch = std::make_unique<ReadableWatch>(loop, child->end_fd.get(), [child] { OnSpawnedEnd(child); });
  std::lock_guard lock(r.watch_m);
  r.watches[child.get()] = std::move(watch);
}

// posix_spawn attributes and file actions for one child. The child starts in a process group of
// its own (a detached one: in a session of its own), with no blocked signals and the default
// action for SIGPIPE, whatever the agent set up for itself, and with no descriptor above 2.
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
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The actions run in order: the pipes go to 0, 1 and 2 first, then everything above 2 is
  // closed, and /dev/null is opened last, when the child surely has a free descriptor.
  void Dup(const UniqueFd& fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd.get(), target); }
  // Where the kernel has no close_range, the C library walks /proc/self/fd instead.
  void CloseRest() { posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }
  void DevNull(int target, int flags) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }

  // Starts the child; the caller owns it from then on and must reap it.
  Result<std::shared_ptr<Child>> Start(const std::string& path, const Command& cmd) {
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, cmd.dir.c_str());
    std::vector<char*> argv = Pointers(cmd.argv);
    std::vector<char*> envp;
    char** env = environ;
    if (cmd.env) {
      envp = Pointers(*cmd.env);
      env = envp.data();
    }
    auto child = std::make_shared<Child>();  // allocated first: once started, nothing may throw
    child->by_signal = ChildSignals::InUse();
    if (child->by_signal) {
      if (auto installed = ChildSignals::Install(); !installed) return Fail(installed.error());
      auto ended = MakeStopFd();  // before the child: it must be seen however soon it ends
      if (!ended) return Fail(ended.error());
      child->end_fd = std::move(*ended);
    }
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), env); rc != 0) {
      return Fail(SysError("fork/exec", path, rc));
    }
    if (!child->by_signal) {
      child->end_fd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec
      if (!child->end_fd) {
        const int e = errno;
        kill(-pid, SIGKILL);
        Reap(pid);
        return Fail(SysError("pidfd_open", e));
      }
    }
    child->pid = pid;
    child->on_exit = cmd.on_exit;
    child->spawned = spawned_;
    child->detached = detached_;
    return child;
  }

  void MarkSpawned() { spawned_ = true; }

  // A session of its own instead of a process group in the agent's session.
  void Detach() {
    OwnSession();
    detached_ = true;
  }

  // A session of its own whose controlling terminal is the one at `path`, which also becomes
  // standard input, output and error. Opened after setsid (posix_spawn sets the session up
  // before it runs the file actions), it becomes the controlling terminal.
  void Terminal(const std::string& path) {
    OwnSession();
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions_, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, STDIN_FILENO, STDERR_FILENO);
  }

 private:
  static std::vector<char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
  }

  void OwnSession() {
    short flags = 0;
    posix_spawnattr_getflags(&attr_, &flags);
    posix_spawnattr_setflags(&attr_, static_cast<short>((flags & ~POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSID));
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool spawned_ = false;
  bool detached_ = false;
};

// Enters a started child into the registry; when StopChildren came first, the child is killed
// and reaped instead.
Result<void> Register(const std::shared_ptr<Child>& child) {
  Children& r = Registry();
  bool registered = false;
  {
    std::lock_guard lock(r.m);
    if (!r.stopped) {
      r.all[child->pid] = child;
      registered = true;
    }
  }
  if (registered) {
    // Its SIGCHLD may have come before it was registered, and been taken by someone else.
    if (child->by_signal) NoteEnded();
    return {};
  }
  kill(-child->pid, SIGKILL);
  Reap(child->pid);
  return Fail("process runner stopped");
}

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

// "30s", or "200ms" for a deadline that is not whole seconds.
std::string FormatDuration(milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

// Hands over every complete line in `pending` and keeps the rest.
void DeliverLines(std::string& pending, const std::function<void(std::string_view)>& on_line) {
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    on_line(std::string_view(pending).substr(start, nl - start));
  }
  pending.erase(0, start);
}

// The child of one Run, registered until it is reaped. However the run ends, the child is
// reaped: if nothing else ended it, its group is killed first.
class RunningChild {
 public:
  explicit RunningChild(std::shared_ptr<Child> child) : child_(std::move(child)) {}
  ~RunningChild() {
    if (!reaped_) {
      kill(-child_->pid, SIGKILL);
      (void)Finish();
    }
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  Child& child() { return *child_; }

  // Waits for the child's end, reaps it and gives its wait status.
  int Finish() {
    std::vector<pollfd> fds{{child_->end_fd.get(), POLLIN, 0}, {}};
    while (PollChildren(fds, -1) >= 0 && fds[0].revents == 0) {
    }
    Children& r = Registry();
    std::lock_guard lock(r.m);  // EndChildren signals only groups whose leader is not reaped
    const int status = Reap(child_->pid);
    r.all.erase(child_->pid);
    r.gone.notify_all();
    reaped_ = true;
    return status;
  }

 private:
  std::shared_ptr<Child> child_;
  bool reaped_ = false;
};

// Feeds the input and collects both outputs at once, so that no pipe can fill up and stall the
// child, while waiting for the child's end, the deadline and EndChildren in the same poll.
// Returns when the child has ended and its outputs are at their end, or once it was cut short;
// then `reason` says why. All descriptors are closed on return.
void Exchange(const Command& cmd, Child& child, int stop_fd, UniqueFd in, UniqueFd out, UniqueFd err,
              Finished& done, std::string& reason) {
  SigpipeBlock block;
  const std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  if (input.empty()) in.reset();
  if (in) fcntl(in.get(), F_SETFL, O_NONBLOCK);
  enum { kOut, kErr, kIn, kExit, kStop, kSigchld, kCount };
  std::vector<pollfd> fds{{out.get(), POLLIN, 0},       {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0},
                          {child.end_fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0},   {}};
  static_assert(kSigchld == kCount - 1, "PollChildren fills the last slot");
  UniqueFd* owned[] = {&out, &err, &in};
  constexpr milliseconds kLongest = std::chrono::hours(24 * 365);
  auto deadline = Clock::now() + std::clamp(cmd.timeout, milliseconds(0), kLongest);
  std::string pending;  // the line for on_line that is not complete yet
  std::string* sinks[2] = {cmd.on_line ? &pending : &done.out, &done.err};
  bool killed = false;
  size_t written = 0;

  // Stops feeding and collecting; with `kill_group`, the whole group is killed first, so that it
  // dies of that and not of the closed pipes.
  auto cut = [&](std::string why, bool kill_group) {
    if (reason.empty()) reason = std::move(why);
    if (kill_group && !killed) {
      kill(-child.pid, SIGKILL);
      killed = true;
    }
    for (int i : {kOut, kErr, kIn}) {
      fds[i].fd = -1;
      owned[i]->reset();
    }
    fds[kStop].fd = -1;
    pending.clear();
  };

  std::array<char, 16384> buf;
  while (fds[kExit].fd >= 0 || fds[kOut].fd >= 0 || fds[kErr].fd >= 0) {
    int wait_ms = -1;  // once killed, the end comes at once
    if (!killed) {
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    int n = PollChildren(fds, wait_ms);
    if (n < 0) {
      cut(SysError("poll", errno).text(), true);
      return;  // the child is reaped by its owner
    }
    if (n == 0) {
      cut("timed out after " + FormatDuration(cmd.timeout), true);  // or "stopped", said first
      continue;
    }
    if (fds[kStop].revents != 0) {
      // StopChildren has sent the group SIGTERM; past the grace it is killed here. What is left
      // of a group whose leader has already exited is killed at once.
      milliseconds grace;
      {
        Children& r = Registry();
        std::lock_guard lock(r.m);
        grace = r.grace;
      }
      deadline = std::min(deadline, Clock::now() + grace);
      cut("stopped", fds[kExit].fd < 0);
      continue;
    }
    if (fds[kExit].revents != 0) {
      fds[kExit].fd = -1;
      // What is left of a stopped group is ended with its leader; the leader is not reaped
      // yet, so the group's number is still ours.
      if (reason == "stopped") kill(-child.pid, SIGKILL);
    }
    for (int i : {kOut, kErr}) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        if (i == kOut && cmd.on_output) {
          if (auto taken = cmd.on_output(std::string_view(buf.data(), static_cast<size_t>(got))); !taken) {
            cut(taken.error().text(), true);
            break;
          }
          continue;
        }
        sinks[i]->append(buf.data(), static_cast<size_t>(got));
        if (i == kOut && cmd.on_line) DeliverLines(pending, cmd.on_line);
        const size_t total = done.out.size() + done.err.size() + pending.size();
        if (total > cmd.max_output) {
          sinks[i]->resize(sinks[i]->size() - std::min(total - cmd.max_output, sinks[i]->size()));
          cut(fmt::format("output exceeds {} bytes", cmd.max_output), true);
          break;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (i == kOut && !pending.empty()) {
          cmd.on_line(pending);
          pending.clear();
        }
        fds[i].fd = -1;
        owned[i]->reset();
      }
    }
    if (fds[kIn].fd >= 0 && fds[kIn].revents != 0) {
      ssize_t put = write(in.get(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // EPIPE: the child stopped reading, which ends its input like the last byte does.
      if (written == input.size() || (put < 0 && errno != EINTR && errno != EAGAIN)) {
        in.reset();
        fds[kIn].fd = -1;
      }
    }
  }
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
  SweepSpawned();
  auto path = ProgramPath(cmd);
  if (!path) return fail(path.error());
  int stop_fd = -1;
  {
    Children& r = Registry();
    std::lock_guard lock(r.m);
    if (r.stopped) return fail(Error("process runner stopped"));
    if (!r.stop_fd) {
      auto fd = MakeStopFd();
      if (!fd) return fail(fd.error());
      r.stop_fd = std::move(*fd);
    }
    stop_fd = r.stop_fd.get();  // kept open for good
  }
  auto out = MakePipe();
  if (!out) return fail(out.error());
  auto err = cmd.discard_err ? Result<Pipe>(Pipe{}) : MakePipe();
  if (!err) return fail(err.error());
  auto in = cmd.input ? MakePipe() : Result<Pipe>(Pipe{});
  if (!in) return fail(in.error());

  SpawnSetup setup;
  if (cmd.input) setup.Dup(in->read, STDIN_FILENO);
  setup.Dup(out->write, STDOUT_FILENO);
  if (!cmd.discard_err) setup.Dup(err->write, STDERR_FILENO);
  setup.CloseRest();
  if (!cmd.input) setup.DevNull(STDIN_FILENO, O_RDONLY);
  if (cmd.discard_err) setup.DevNull(STDERR_FILENO, O_WRONLY);
  auto child = setup.Start(*path, cmd);
  // The child holds its own copies; ours must go so that the outputs reach their end.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!child) return fail(child.error());
  if (auto registered = Register(*child); !registered) return fail(registered.error());

  RunningChild running(std::move(*child));
  std::string reason;  // why the run was cut short; empty when it was not
  Exchange(cmd, running.child(), stop_fd, std::move(in->write), std::move(out->read), std::move(err->read), done,
           reason);
  const int wstatus = running.Finish();
  std::string text = DescribeWaitStatus(wstatus);
  if (!reason.empty()) {
    done.status = Fail(text.empty() ? reason : fmt::format("{}: {}", reason, text));
    return done;
  }
  if (WIFEXITED(wstatus)) done.exit_code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) done.signal = WTERMSIG(wstatus);
  if (!text.empty()) done.status = Fail(std::move(text));
  return done;
}

Result<pid_t> Spawn(const Command& cmd) {
  SweepSpawned();
  auto path = ProgramPath(cmd);
  if (!path) return Fail(path.error());
  Children& r = Registry();
  {
    std::lock_guard lock(r.m);
    if (r.stopped) return Fail("process runner stopped");
  }
  SpawnSetup setup;
  setup.CloseRest();
  if (!cmd.terminal.empty()) {
    setup.Terminal(cmd.terminal);
  } else {
    setup.DevNull(STDIN_FILENO, O_RDONLY);
    setup.DevNull(STDOUT_FILENO, O_WRONLY);
    setup.DevNull(STDERR_FILENO, O_WRONLY);
  }
  setup.MarkSpawned();
  if (cmd.detached) setup.Detach();
  auto child = setup.Start(*path, cmd);
  if (!child) return Fail(child.error());
  const pid_t pid = (*child)->pid;
  // The reaper cannot go away while its watch is being posted.
  std::lock_guard reaper_lock(r.reaper_m);
  if (auto registered = Register(*child); !registered) return Fail(registered.error());
  IoLoop* loop;
  {
    std::lock_guard lock(r.m);
    loop = r.reaper;
  }
  if (loop != nullptr) loop->Post([loop, c = std::move(*child)] { WatchSpawned(*loop, c); });
  return pid;
}

bool SignalChild(pid_t pid, int sig) {
  Children& r = Registry();
  std::lock_guard lock(r.m);
  auto it = r.all.find(pid);
  if (it == r.all.end() || !it->second->spawned) return false;
  // The group exists once the child has set it up. posix_spawn returns after that on Linux, but
  // where a vfork is only a fork (qemu-user) the parent may get here first: then the child alone.
  if (kill(-pid, sig) != 0 && errno == ESRCH) kill(pid, sig);
  return true;
}

Result<void> StartChildReaper(IoLoop& loop) {
  Children& r = Registry();
  std::lock_guard reaper_lock(r.reaper_m);
  Result<void> result;
  if (ChildSignals::InUse()) {
    // Without it no child can start: Run and Spawn try again and give the same error.
    result = ChildSignals::Install();
    if (result) {
      auto watch = std::make_unique<ReadableWatch>(loop, ChildSignals::Fd(), NoteEnded);
      std::lock_guard lock(r.watch_m);
      r.signal_watch = std::move(watch);
    }
  }
  std::vector<std::shared_ptr<Child>> spawned;
  {
    std::lock_guard lock(r.m);
    r.reaper = &loop;
    for (const auto& [pid, child] : r.all) {
      if (child->spawned) spawned.push_back(child);
    }
  }
  for (auto& child : spawned) loop.Post([&loop, c = std::move(child)] { WatchSpawned(loop, c); });
  return result;
}

void StopChildren(milliseconds grace) {
  Children& r = Registry();
  std::lock_guard lock(r.m);
  if (r.stopped) return;
  r.stopped = true;
  r.grace = grace;
  if (r.stop_fd) SignalStopFd(r.stop_fd);
  for (const auto& [pid, child] : r.all) {
    if (!child->detached) kill(-pid, SIGTERM);
  }
}

void EndChildren(milliseconds grace) {
  StopChildren(grace);
  Children& r = Registry();
  std::vector<std::shared_ptr<Child>> spawned;  // reaped here, and by nobody else from now on
  std::vector<std::shared_ptr<Child>> ran;      // reaped by the Run that waits for each
  IoLoop* loop = nullptr;
  {
    std::lock_guard reaper_lock(r.reaper_m);
    std::lock_guard lock(r.m);
    loop = std::exchange(r.reaper, nullptr);
    for (auto it = r.all.begin(); it != r.all.end();) {
      Child& child = *it->second;
      if (child.detached) {  // runs on; if it ends before the agent does, it stays a zombie
        it = r.all.erase(it);
        continue;
      }
      child.ending = child.spawned;
      (child.spawned ? spawned : ran).push_back(it->second);
      ++it;
    }
  }
  if (loop != nullptr) {
    // After every watch posted so far is in place: drop them all, on the loop.
    loop->Call([&r] {
      std::map<const Child*, std::unique_ptr<ReadableWatch>> watches;
      std::unique_ptr<ReadableWatch> signal_watch;
      std::lock_guard lock(r.watch_m);
      watches.swap(r.watches);
      signal_watch.swap(r.signal_watch);
    });
  }

  const auto deadline = Clock::now() + grace;
  std::vector<pollfd> ends;
  for (const auto& c : spawned) ends.push_back({c->end_fd.get(), POLLIN, 0});
  ends.emplace_back();  // the SIGCHLD slot
  for (size_t left = spawned.size(); left > 0;) {
    auto wait = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (wait <= 0) break;
    if (PollChildren(ends, static_cast<int>(std::min<int64_t>(wait, INT_MAX))) < 0) break;
    for (size_t i = 0; i < spawned.size(); ++i) {
      if (ends[i].fd >= 0 && ends[i].revents != 0) {
        ends[i].fd = -1;
        --left;
      }
    }
  }
  auto runs_gone = [&] {
    return std::none_of(ran.begin(), ran.end(), [&](const auto& c) { return Registered(r, c); });
  };
  {
    std::unique_lock lock(r.m);
    r.gone.wait_until(lock, deadline, runs_gone);
    for (const auto& c : ran) {
      if (Registered(r, c)) kill(-c->pid, SIGKILL);
    }
  }
  for (const auto& c : spawned) {
    kill(-c->pid, SIGKILL);  // what is left of the group; the leader is not reaped yet
    const int status = Reap(c->pid);
    {
      std::lock_guard lock(r.m);
      r.all.erase(c->pid);
    }
    NotifyExit(c, status);
  }
  // Each Run reaps its own child as soon as it is gone, which SIGKILL makes prompt.
  std::unique_lock lock(r.m);
  r.gone.wait_for(lock, std::max(grace, milliseconds(1000)), runs_gone);
}

void UseChildSignalsForTesting() { ChildSignals::Force(); }

void ResetChildrenForTesting() {
  Children& r = Registry();
  std::lock_guard lock(r.m);
  r.stopped = false;
  if (r.stop_fd) {
    uint64_t count;
    while (read(r.stop_fd.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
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
