#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace agent {

TEST(Paths, ResolveUnderSysroot) {
  paths::SetSysrootForTesting("/tmp/sim");
  EXPECT_EQ(paths::Resolve(paths::kCfgModify), "/tmp/sim/vtrl/bin/cfgModify");
  paths::SetSysrootForTesting("");
  EXPECT_EQ(paths::Resolve(paths::kCfgModify), "/vtrl/bin/cfgModify");
}

TEST(Error, WrapsCause) {
  Error e("outer", Error("inner"));
  EXPECT_EQ(e.text(), "outer: inner");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "inner");
  EXPECT_EQ(SysError("open", "/x", ENOENT).text(), "open /x: no such file or directory");
}

}  // namespace agent

namespace agent::platform {
namespace {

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished f = platform::Run(c.cmd);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.status ? "" : f.status.error().text(), c.status);
  }
}

// 1 MiB in, 1 MiB out on each of standard output and error at the same time: only a runner that
// feeds and drains all pipes together gets through this without a deadlock.
TEST(Process, LargeInputAndOutputs) {
  std::string input(1 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  Finished f = platform::Run({.argv = {"/usr/bin/tee", "/dev/stderr"}, .input = input});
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

// The descriptors open in this process; with `inheritable`, only those a child would inherit.
std::set<int> OpenFds(bool inheritable) {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    if (!inheritable || (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  if (d != nullptr) closedir(d);
  return fds;
}

TEST(Process, NoDescriptorLeaks) {
  auto before = OpenFds(false);
  platform::Run({.argv = {"/bin/cat"}, .input = "x"});
  platform::Run({.argv = {"/nonexistent"}});
  EXPECT_EQ(OpenFds(false), before);

  // The child sees what this process lets every child inherit, and nothing of the runner's,
  // plus the descriptor on which ls reads the directory (the lowest free number).
  std::set<int> expected = OpenFds(true);
  int lowest_free = 0;
  while (expected.contains(lowest_free)) ++lowest_free;
  expected.insert(lowest_free);
  std::set<int> seen;
  std::istringstream listing(platform::Run({.argv = {"/bin/ls", "/proc/self/fd"}}).out);
  for (int fd; listing >> fd;) seen.insert(fd);
  EXPECT_EQ(seen, expected);
}

TEST(Process, SpawnReapsChild) {
  auto pid = Spawn({.argv = {"/bin/sh", "-c", "exit 3"}});
  ASSERT_TRUE(pid) << pid.error().text();
  // Reaped means gone entirely: not even a zombie answers kill(pid, 0).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kill(*pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  auto missing = Spawn({.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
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

TEST(File, ReadFileAndTouchFile) {
  test::TempDir dir("platform_test");
  const std::string path = (dir / "data").string();
  std::string content(10000, 'x');  // more than one read
  content[5000] = '\0';
  test::WriteText(path, content);
  EXPECT_EQ(ReadFile(path).value(), content);
  EXPECT_NE(ReadFile("/proc/self/stat").value_or(""), "");  // reports a size of 0

  ASSERT_TRUE(TouchFile(path));
  EXPECT_EQ(ReadFile(path).value(), "");
  const std::string fresh = (dir / "fresh").string();
  ASSERT_TRUE(TouchFile(fresh));
  EXPECT_TRUE(std::filesystem::exists(fresh));

  const std::string missing = (dir / "no/such").string();
  EXPECT_EQ(ReadFile(missing).error().text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(TouchFile(missing).error().text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ReadFile(dir.string()).error().text(), "read " + dir.string() + ": is a directory");
}

TEST(File, NoDescriptorLeaks) {
  test::TempDir dir("platform_test");
  const auto before = OpenFds(false);
  (void)ReadFile("/proc/self/stat");
  (void)ReadFile(dir.string());
  (void)ReadFile((dir / "missing").string());
  (void)TouchFile((dir / "touched").string());
  EXPECT_EQ(OpenFds(false), before);
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwns) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    c = std::move(b);  // closes the write end
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_EQ(c.get(), fds[0]);
  }
  EXPECT_FALSE(IsOpen(fds[0]));

  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd d(fds[0]);
  d.reset(fds[1]);
  EXPECT_FALSE(IsOpen(fds[0]));
  const int raw = d.release();
  EXPECT_FALSE(d);
  EXPECT_EQ(raw, fds[1]);
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

}  // namespace
}  // namespace agent::platform
