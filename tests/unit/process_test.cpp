// The process runner with real children: deadlines, output caps, line callbacks, inherited
// descriptors, the reaper, EndChildren and descriptor exhaustion. Built twice: process_test
// sees the ends of children through pidfd, process_sigchld_test through SIGCHLD, as on a kernel
// older than 5.3.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/io_loop.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Eventually;

#ifdef PROCESS_TEST_CHILD_SIGNALS
constexpr bool kChildSignals = true;
[[maybe_unused]] const bool kForced = (UseChildSignalsForTesting(), true);
#else
constexpr bool kChildSignals = false;
#endif

std::string StatusText(const Finished& f) { return f.status ? "" : f.status.error().text(); }

// False once the process is gone or a zombie (a killed orphan may wait for a parent that never
// reaps it).
bool Alive(pid_t pid) {
  std::string stat = test::ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(") ");
  if (paren == std::string::npos) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// Gone entirely, not even a zombie: reaped.
bool Reaped(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Blocks until our child has ended, without reaping it.
void AwaitEnd(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

std::set<int> ParseFds(const std::string& listing) {
  std::set<int> fds;
  std::istringstream in(listing);
  for (int fd; in >> fd;) fds.insert(fd);
  return fds;
}

struct RunCase {
  const char* name;
  Command cmd;
  std::string out;
  std::string err;
  std::string status;  // "" for success
};

TEST(Process, RunTable) {
  const RunCase cases[] = {
      {"output and exit 0", {.argv = {"/bin/sh", "-c", "echo hello; printf 'x y'"}}, "hello\nx y", "", ""},
      {"exit 1", {.argv = {"/bin/sh", "-c", "echo partial; exit 1"}}, "partial\n", "", "exit status 1"},
      {"exit 42", {.argv = {"/bin/sh", "-c", "exit 42"}}, "", "", "exit status 42"},
      {"killed", {.argv = {"/bin/sh", "-c", "kill -KILL $$"}}, "", "", "signal: killed"},
      {"terminated", {.argv = {"/bin/sh", "-c", "kill -TERM $$"}}, "", "", "signal: terminated"},
      {"hangup", {.argv = {"/bin/sh", "-c", "kill -HUP $$"}}, "", "", "signal: hangup"},
      {"stderr apart", {.argv = {"/bin/sh", "-c", "echo out; echo err >&2; echo out2"}}, "out\nout2\n", "err\n", ""},
      {"missing program", {.argv = {"/nonexistent/prog", "a"}}, "", "",
       "fork/exec /nonexistent/prog: no such file or directory"},
      {"not executable", {.argv = {"/etc/passwd"}}, "", "", "fork/exec /etc/passwd: permission denied"},
      {"missing directory", {.argv = {"/bin/pwd"}, .dir = "/nonexistent-dir"}, "", "",
       "fork/exec /bin/pwd: no such file or directory"},
      {"no command", {}, "", "", "exec: no command"},
      {"working directory", {.argv = {"/bin/pwd"}, .dir = "/"}, "/\n", "", ""},
      {"environment", {.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"A=1", "B=two words"}},
       "A=1\nB=two words\n", "", ""},
      {"empty environment", {.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{}}, "", "", ""},
      {"arguments are not parsed by a shell", {.argv = {"/bin/echo", "$HOME", "a;b", "'q'"}}, "$HOME a;b 'q'\n", "", ""},
      {"stdin", {.argv = {"/bin/cat"}, .input = "abc\ndef"}, "abc\ndef", "", ""},
      {"empty stdin", {.argv = {"/bin/cat"}, .input = ""}, "", "", ""},
      {"no stdin reads /dev/null", {.argv = {"/bin/cat"}}, "", "", ""},
      {"search path", {.argv = {"sh", "-c", "echo found"}, .search_path = true}, "found\n", "", ""},
      {"search path miss", {.argv = {"no-such-program-xyz"}, .search_path = true}, "", "",
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {"own process group", {.argv = {"/bin/sh", "-c", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader"}},
       "leader\n", "", ""},
  };
  std::string unchecked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (test::UnderEmulation() && c.status.starts_with("fork/exec ")) {
      unchecked += std::string(unchecked.empty() ? "" : ", ") + c.name;
      continue;
    }
    Finished f = platform::Run(c.cmd);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(StatusText(f), c.status);
  }
  if (!unchecked.empty()) {
    GTEST_SKIP() << "under qemu-user, which runs posix_spawn's vfork as a fork, a failed exec shows as "
                    "exit status 127: not checked: " << unchecked;
  }
}

// The end of a run as numbers agrees with its text; a run that did not start or was cut short has
// none, so that nobody takes the runner's own kill for the program's end.
TEST(Process, EndAsNumbers) {
  struct Case {
    const char* name;
    Command cmd;
    std::optional<int> exit_code;
    std::optional<int> signal;
  } cases[] = {
      {"success", {.argv = {"/bin/true"}}, 0, std::nullopt},
      {"exit 42", {.argv = {"/bin/sh", "-c", "exit 42"}}, 42, std::nullopt},
      {"killed", {.argv = {"/bin/sh", "-c", "kill -KILL $$"}}, std::nullopt, SIGKILL},
      {"missing program", {.argv = {"no-such-program-xyz"}, .search_path = true}, std::nullopt, std::nullopt},
      {"deadline", {.argv = {"/bin/sleep", "100"}, .timeout = 100ms}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished f = platform::Run(c.cmd);
    EXPECT_EQ(f.exit_code, c.exit_code) << StatusText(f);
    EXPECT_EQ(f.signal, c.signal) << StatusText(f);
  }
}

// 1 MiB in, 1 MiB out on each of standard output and error at the same time: only a runner that
// feeds and drains all pipes together gets through this without a deadlock.
TEST(Process, LargeInputAndOutputs) {
  std::string input(1 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  Finished f = platform::Run({.argv = {"/usr/bin/tee", "/dev/stderr"}, .input = input, .max_output = 2 << 20});
  ASSERT_TRUE(f.status) << f.status.error().text();
  EXPECT_TRUE(f.out == input) << f.out.size();
  EXPECT_TRUE(f.err == input) << f.err.size();
}

// A child that stops reading its input early must not end the agent by SIGPIPE.
TEST(Process, ChildStopsReadingInput) {
  std::string input(4 << 20, 'z');
  Finished head = platform::Run({.argv = {"/usr/bin/head", "-c", "5"}, .input = input});
  EXPECT_TRUE(head.status);
  EXPECT_EQ(head.out, "zzzzz");
  Finished none = platform::Run({.argv = {"/bin/true"}, .input = input});
  EXPECT_TRUE(none.status);
}

// The deadline kills the child's whole group, the background job included, also when the child
// itself has already exited and only its job holds the output open.
TEST(Process, DeadlineKillsTheGroup) {
  struct Case {
    const char* name;
    const char* script;
    std::string status;
  } cases[] = {
      {"child and grandchild hang", "sleep 100 & echo $!; sleep 100", "timed out after 200ms: signal: killed"},
      {"grandchild holds the output", "sleep 100 & echo $!", "timed out after 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Finished f = platform::Run({.argv = {"/bin/sh", "-c", c.script}, .timeout = 200ms});
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(StatusText(f), c.status);
    const pid_t grandchild = std::atoi(f.out.c_str());
    ASSERT_GT(grandchild, 0) << f.out;
    EXPECT_TRUE(Eventually([&] { return !Alive(grandchild); }));
  }
}

TEST(Process, OutputCap) {
  struct Case {
    const char* name;
    const char* script;
    bool lines;
    std::string status;
  } cases[] = {
      {"standard output", "head -c 5000 /dev/zero; sleep 100", false, "output exceeds 1000 bytes: signal: killed"},
      {"both outputs together", "printf %600s x; printf %600s y >&2; sleep 100", false,
       "output exceeds 1000 bytes: signal: killed"},
      {"exactly the cap", "printf %600s x; printf %400s y >&2", false, ""},
      {"a line longer than the cap", "printf %2000s x; sleep 100", true, "output exceeds 1000 bytes: signal: killed"},
      {"lines handed over do not count", "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lines = 0;
    Command cmd{.argv = {"/bin/sh", "-c", c.script}, .timeout = 10s, .max_output = 1000};
    if (c.lines) cmd.on_line = [&](std::string_view) { ++lines; };
    Finished f = platform::Run(cmd);
    EXPECT_EQ(StatusText(f), c.status);
    EXPECT_LE(f.out.size() + f.err.size(), 1000u);
    if (c.status.empty()) {
      EXPECT_EQ(c.lines ? lines : f.out.size() + f.err.size(), c.lines ? 300u : 1000u);
    }
  }
}

TEST(Process, LineCallback) {
  std::vector<std::string> lines;
  Finished f = platform::Run({.argv = {"/bin/sh", "-c", "printf 'a\\nb\\n\\n'; echo err >&2; printf 'last'"},
                              .on_line = [&](std::string_view line) { lines.emplace_back(line); }});
  EXPECT_TRUE(f.status);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(f.out, "");  // handed over, not captured
  EXPECT_EQ(f.err, "err\n");
}

// A line is handed over while the child still runs: the child waits on a FIFO that only the
// callback for its first line opens.
TEST(Process, LineCallbackAsOutputArrives) {
  test::TempDir dir("proc_test");
  const std::string fifo = (dir / "go").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> lines;
  Finished f = platform::Run({.argv = {"/bin/sh", "-c", "echo first; read x < \"$0\"; echo second", fifo},
                              .timeout = 10s,
                              .on_line = [&](std::string_view line) {
                                lines.emplace_back(line);
                                if (line == "first") test::WriteText(fifo, "\n");
                              }});
  EXPECT_TRUE(f.status) << StatusText(f);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST(Process, NoDescriptorLeaks) {
  platform::Run({.argv = {"/bin/true"}});  // the runner's one lasting descriptor is opened
  auto before = test::OpenFds(false);
  platform::Run({.argv = {"/bin/cat"}, .input = "x"});
  platform::Run({.argv = {"/nonexistent"}});
  platform::Run({.argv = {"/bin/sh", "-c", "sleep 100"}, .timeout = 50ms});
  platform::Run({.argv = {"/bin/sh", "-c", "head -c 5000 /dev/zero"}, .max_output = 10});
  EXPECT_EQ(test::OpenFds(false), before);
}

// Descriptors the agent left inheritable (a file, a socket) do not reach a child of Run or Spawn:
// it sees 0, 1 and 2, and the one on which ls reads the directory.
TEST(Process, ChildInheritsNothingAbove2) {
  UniqueFd file(open("/dev/null", O_RDONLY));
  UniqueFd sock(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file && sock);
  ASSERT_TRUE(test::OpenFds(true).contains(sock.get()));
  const std::set<int> expected{0, 1, 2, 3};

  Finished f = platform::Run({.argv = {"/bin/ls", "/proc/self/fd"}});
  ASSERT_TRUE(f.status) << StatusText(f);
  EXPECT_EQ(ParseFds(f.out), expected);

  test::TempDir dir("proc_test");
  const std::string listing = (dir / "fds").string();
  auto pid = Spawn({.argv = {"/bin/sh", "-c", "exec ls /proc/self/fd > \"$0\"", listing}});
  ASSERT_TRUE(pid) << pid.error().text();
  AwaitEnd(*pid);
  EXPECT_EQ(ParseFds(test::ReadText(listing)), expected);
}

// Without a reaper, a child of Spawn that has ended is reaped at the next Run or Spawn.
TEST(Process, SpawnReapedAtNextStart) {
  auto pid = Spawn({.argv = {"/bin/sh", "-c", "exit 3"}});
  ASSERT_TRUE(pid) << pid.error().text();
  AwaitEnd(*pid);
  EXPECT_FALSE(Reaped(*pid));  // a zombie until then
  platform::Run({.argv = {"/bin/true"}});
  EXPECT_TRUE(Reaped(*pid));

  if (test::UnderEmulation()) {
    GTEST_SKIP() << "under qemu-user, which runs posix_spawn's vfork as a fork, a failed exec is not reported";
  }
  auto missing = Spawn({.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
}

// With the reaper on the I/O loop, children of Spawn are reaped as they end, those spawned
// before the reaper started too.
TEST(Process, ReaperOnTheLoop) {
  auto early = Spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(early) << early.error().text();
  IoLoop loop;
  ASSERT_TRUE(loop.Start());
  StartChildReaper(loop);
  auto pid = Spawn({.argv = {"/bin/sh", "-c", "exit 0"}});
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_TRUE(Eventually([&] { return Reaped(*pid); }));
  kill(*early, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return Reaped(*early); }));
  // Many at once, no zombie left behind.
  std::vector<pid_t> pids;
  for (int i = 0; i < 20; ++i) {
    auto p = Spawn({.argv = {"/bin/true"}});
    ASSERT_TRUE(p) << p.error().text();
    pids.push_back(*p);
  }
  EXPECT_TRUE(Eventually([&] { return std::all_of(pids.begin(), pids.end(), Reaped); }));
  EndChildren(100ms);  // lets go of the loop
  ResetChildrenForTesting();
}

// EndChildren ends every child: SIGTERM first, SIGKILL for one that ignores it; waiting Runs
// return at once with their error, their background jobs end too, and nothing starts afterwards.
TEST(Process, EndChildren) {
  std::promise<pid_t> job_started;
  std::promise<void> stubborn_started;
  auto gentle = std::async(std::launch::async, [&] {
    return platform::Run({.argv = {"/bin/sh", "-c", "sleep 100 & echo $!; sleep 100"},
                          .on_line = [&](std::string_view line) { job_started.set_value(std::atoi(std::string(line).c_str())); }});
  });
  auto stubborn = std::async(std::launch::async, [&] {
    return platform::Run({.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 100"},
                          .on_line = [&](std::string_view) { stubborn_started.set_value(); }});
  });
  // The child exits at once; its job, deaf to SIGTERM, holds the output open.
  std::promise<pid_t> deaf_job_started;
  auto leftover = std::async(std::launch::async, [&] {
    return platform::Run({.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 100 & echo $!"},
                          .on_line = [&](std::string_view line) { deaf_job_started.set_value(std::atoi(std::string(line).c_str())); }});
  });
  auto spawned = Spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(spawned) << spawned.error().text();
  const pid_t job = job_started.get_future().get();
  const pid_t deaf_job = deaf_job_started.get_future().get();
  stubborn_started.get_future().wait();

  const auto start = Clock::now();
  EndChildren(300ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(StatusText(gentle.get()), "stopped: signal: terminated");
  EXPECT_EQ(StatusText(stubborn.get()), "stopped: signal: killed");
  EXPECT_TRUE(StatusText(leftover.get()).starts_with("stopped"));
  EXPECT_TRUE(Reaped(*spawned));
  EXPECT_TRUE(Eventually([&] { return !Alive(job) && !Alive(deaf_job); }));

  EXPECT_EQ(StatusText(platform::Run({.argv = {"/bin/true"}})), "process runner stopped");
  EXPECT_EQ(Spawn({.argv = {"/bin/true"}}).error().text(), "process runner stopped");
  ResetChildrenForTesting();
  EXPECT_TRUE(platform::Run({.argv = {"/bin/true"}}).status);
}

// With the descriptor table full, starting a child is an error value at whatever step runs out,
// nothing leaks, and the runner works again once descriptors are free.
TEST(Process, DescriptorExhaustion) {
  if (test::UnderEmulation()) {
    GTEST_SKIP() << "under qemu-user, a child started with the descriptor table nearly full hangs inside the emulator";
  }
  ASSERT_TRUE(platform::Run({.argv = {"/bin/true"}}).status);  // the runner's own lasting state is set up
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto open_now = test::OpenFds(false);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(*open_now.rbegin() + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  std::vector<int> fillers;
  std::vector<size_t> leaked;
  std::string spawn_error;
  auto fill = [&] {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  };
  fill();
  const size_t full = fillers.size();
  std::vector<std::string> results;  // by the number of free descriptors
  for (int free = 0; free <= 8; ++free) {
    for (int i = 0; i < free; ++i) {
      close(fillers.back());
      fillers.pop_back();
    }
    Finished f = platform::Run({.argv = {"/bin/cat"}, .input = "x"});
    auto pid = Spawn({.argv = {"/bin/true"}});
    if (pid) AwaitEnd(*pid);
    platform::Run({});  // reaps the spawned child and starts nothing
    results.push_back(f.status ? f.out : f.status.error().text());
    if (free == 0) spawn_error = pid ? "" : pid.error().text();
    fill();
    leaked.push_back(full - fillers.size());  // what the runner kept
  }
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  // Checked only now: a failure message needs descriptors.
  EXPECT_EQ(leaked, std::vector<size_t>(9, 0));
  EXPECT_EQ(spawn_error, kChildSignals ? "eventfd: too many open files" : "pidfd_open: too many open files");
  EXPECT_EQ(results.front(), "pipe: too many open files");
  for (const auto& r : results) EXPECT_TRUE(r == "x" || r.ends_with("too many open files")) << r;
  EXPECT_EQ(results.back(), "x");
  EXPECT_EQ(platform::Run({.argv = {"/bin/cat"}, .input = "again"}).out, "again");
}

// This build sees the ends of children the way it says: a SIGCHLD handler only without pidfd.
TEST(Process, EndsSeenThroughSignalsOnlyWithoutPidfd) {
  ASSERT_TRUE(platform::Run({.argv = {"/bin/true"}}).status);
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler != SIG_DFL, kChildSignals);
}

// Many short runs on several threads at once: every end is seen, however the SIGCHLDs of
// different children coalesce and whichever thread takes them.
TEST(Process, ManyRunsAtOnce) {
  std::vector<std::future<int>> threads;
  for (int t = 0; t < 6; ++t) {
    threads.push_back(std::async(std::launch::async, [] {
      int ok = 0;
      for (int i = 0; i < 25; ++i) {
        Finished f = platform::Run({.argv = {"/bin/sh", "-c", "echo $$"}, .timeout = 20s});
        ok += f.status && !f.out.empty();
      }
      return ok;
    }));
  }
  auto spawned = Spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(spawned);
  for (auto& t : threads) EXPECT_EQ(t.get(), 25);
}

// Standard output in pieces as it arrives, uncaptured and uncounted; an error from the callback
// ends the run with its text. Standard error can go nowhere.
TEST(Process, OutputCallbackAndDiscardedErrors) {
  size_t got = 0;
  Finished all = platform::Run({.argv = {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
                                .max_output = 1000,
                                .on_output = [&](std::string_view data) -> Result<void> {
                                  got += data.size();
                                  return {};
                                },
                                .discard_err = true});
  EXPECT_TRUE(all.status) << StatusText(all);
  EXPECT_EQ(got, 300000u);
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err, "");

  got = 0;
  const auto start = Clock::now();
  Finished cut = platform::Run({.argv = {"/bin/sh", "-c", "exec cat /dev/zero"},
                                .on_output = [&](std::string_view data) -> Result<void> {
                                  got += data.size();
                                  if (got > 100000) return Fail("download exceeds 100000 bytes");
                                  return {};
                                }});
  EXPECT_EQ(StatusText(cut), "download exceeds 100000 bytes: signal: killed");
  EXPECT_LT(Clock::now() - start, 5s);
}

// A detached child has a session of its own; stopping the runner leaves it running.
TEST(Process, DetachedChildOutlivesTheStop) {
  test::TempDir dir("proc_test");
  const std::string ids = (dir / "ids").string();
  auto pid = Spawn({.argv = {"/bin/sh", "-c", "cut -d' ' -f5,6 /proc/$$/stat > \"$0\"; exec sleep 100", ids},
                    .detached = true});
  ASSERT_TRUE(pid) << pid.error().text();
  ASSERT_TRUE(Eventually([&] { return test::ReadText(ids).find('\n') != std::string::npos; }));
  EXPECT_EQ(test::ReadText(ids), fmt::format("{} {}\n", *pid, *pid));  // group and session leader
  auto attached = Spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(attached);

  EndChildren(200ms);
  EXPECT_TRUE(Reaped(*attached));
  EXPECT_TRUE(Alive(*pid));
  kill(*pid, SIGKILL);
  AwaitEnd(*pid);
  waitpid(*pid, nullptr, 0);
  ResetChildrenForTesting();
}

// StopChildren does not block: each Run ends its own child, one deaf to SIGTERM after the grace.
TEST(Process, StopChildrenLetsEachRunEndItsChild) {
  std::promise<void> started;
  auto stubborn = std::async(std::launch::async, [&] {
    return platform::Run({.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 100"},
                          .on_line = [&](std::string_view) { started.set_value(); }});
  });
  started.get_future().wait();
  const auto start = Clock::now();
  StopChildren(300ms);
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_EQ(StatusText(stubborn.get()), "stopped: signal: killed");
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(StatusText(platform::Run({.argv = {"/bin/true"}})), "process runner stopped");
  EndChildren(100ms);
  ResetChildrenForTesting();
}

TEST(Process, EnvironWithReplaces) {
  setenv("AGENT_TEST_VAR", "old", 1);
  auto env = EnvironWith("AGENT_TEST_VAR", "new");
  unsetenv("AGENT_TEST_VAR");
  EXPECT_EQ(std::count(env.begin(), env.end(), "AGENT_TEST_VAR=new"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("AGENT_TEST_VAR="); }), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), std::string("PATH=") + getenv("PATH")), 1);
}

TEST(Process, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->ends_with("/sh"));
  EXPECT_EQ(LookPath("/bin/sh").value(), "/bin/sh");
  EXPECT_EQ(LookPath("/nonexistent/x").error().text(), "exec: \"/nonexistent/x\": no such file or directory");
  EXPECT_EQ(LookPath("/etc/passwd").error().text(), "exec: \"/etc/passwd\": permission denied");
  EXPECT_EQ(LookPath("/tmp").error().text(), "exec: \"/tmp\": permission denied");
  EXPECT_EQ(LookPath("no-such-program-xyz").error().text(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

TEST(Process, DescribeWaitStatus) {
  EXPECT_EQ(DescribeWaitStatus(0), "");
  EXPECT_EQ(DescribeWaitStatus(2 << 8), "exit status 2");
  EXPECT_EQ(DescribeWaitStatus(SIGINT), "signal: interrupt");
  EXPECT_EQ(DescribeWaitStatus(SIGABRT), "signal: aborted");
  EXPECT_EQ(DescribeWaitStatus(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
}

}  // namespace
}  // namespace agent::platform
