// Remote shell: the login program on a pseudo-terminal, and the request handling of the shell
// service with its failure texts.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/io_loop.hpp"
#include "platform/process.hpp"
#include "shell/terminal.hpp"
#include "test_support.hpp"

namespace agent::shell {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// A login stand-in in a temporary directory: records its arguments and environment, then runs
// `body` with /bin/sh on the terminal.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop_.Start());
    ASSERT_TRUE(platform::StartChildReaper(loop_));
  }
  void TearDown() override {
    platform::EndChildren(200ms);
    platform::ResetChildrenForTesting();
    loop_.Stop();
  }

  std::string Login(const std::string& body) {
    const auto path = dir_ / "login";
    test::WriteText(path, "#!/bin/sh\n{ printf '%s\\n' \"$*\"; env; } > " + (dir_ / "started").string() +
                              ".tmp\nmv " + (dir_ / "started").string() + ".tmp " + (dir_ / "started").string() +
                              "\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  std::unique_ptr<Terminal> Open(const std::string& body) {
    auto terminal = Terminal::Open(loop_, Login(body));
    EXPECT_TRUE(terminal) << terminal.error().text();
    return terminal ? std::move(*terminal) : nullptr;
  }

  // Reads the terminal's output on the loop until reading fails, keeping every chunk's size.
  struct Output {
    std::mutex m;
    std::string text;
    size_t largest = 0;
    std::string end;  // the error that ended reading
    std::string Text() {
      std::lock_guard lock(m);
      return text;
    }
    std::string End() {
      std::lock_guard lock(m);
      return end;
    }
  };
  std::shared_ptr<Output> ReadAll(Terminal& terminal) {
    auto out = std::make_shared<Output>();
    loop_.Post([this, &terminal, out] { ReadNext(terminal, out); });
    return out;
  }
  void ReadNext(Terminal& terminal, std::shared_ptr<Output> out) {
    terminal.AsyncRead([this, &terminal, out](Result<std::string_view> chunk) {
      std::lock_guard lock(out->m);
      if (!chunk) {
        out->end = chunk.error().text();
        return;
      }
      out->text.append(*chunk);
      out->largest = std::max(out->largest, chunk->size());
      ReadNext(terminal, out);
    });
  }
  void Type(Terminal& terminal, std::string input) {
    loop_.Post([&terminal, input = std::move(input)] { terminal.AsyncWrite(input, [](Result<void>) {}); });
  }

  platform::IoLoop loop_;
  test::TempDir dir_{"shelltest"};
};

TEST_F(TerminalTest, LoginGetsArgumentsEnvironmentAndChunkedOutput) {
  auto terminal = Open("head -c 3000 /dev/zero | tr '\\0' x; echo; echo END; exec sleep 100");
  ASSERT_TRUE(terminal);
  auto out = ReadAll(*terminal);
  EXPECT_TRUE(Eventually([&] { return out->Text().find("END") != std::string::npos; }));
  const std::string text = out->Text();
  EXPECT_GE(std::count(text.begin(), text.end(), 'x'), 3000);
  {
    std::lock_guard lock(out->m);
    EXPECT_LE(out->largest, kReadSize);
  }
  const std::string started = test::ReadText(dir_ / "started");
  EXPECT_EQ(started.substr(0, started.find('\n')), "-p -h support");
  // The shell adds PWD of its own; the agent's environment does not leak in.
  EXPECT_NE(started.find("\nTERM=xterm\n"), std::string::npos) << started;
  EXPECT_EQ(std::count(started.begin(), started.end(), '='), 2) << started;
}

// The child runs in a session of its own, the terminal is its controlling terminal, its
// standard descriptors are the terminal and nothing else is inherited; the size starts at
// 128x40 and follows SetSize.
TEST_F(TerminalTest, ControllingTerminalAndSize) {
  auto terminal = Open("exec /bin/sh");
  ASSERT_TRUE(terminal);
  auto out = ReadAll(*terminal);
  Type(*terminal, "stty size; echo sid=$(ps -o sid= -p $$) pid=$$; ls /proc/$$/fd | tr '\\n' ' '; echo; tty\n");
  EXPECT_TRUE(Eventually([&] { return out->Text().find("/dev/pts/") != std::string::npos; })) << out->Text();
  const std::string text = out->Text();
  EXPECT_NE(text.find("40 128"), std::string::npos) << text;
  const auto pid = std::to_string(terminal->Pid());
  EXPECT_NE(text.find("sid=" + pid + " pid=" + pid), std::string::npos) << text;
  EXPECT_NE(text.find("0 1 10 2 \r\n"), std::string::npos) << text;  // dash keeps its tty copy at 10
  ASSERT_TRUE(terminal->SetSize(120, 30));
  Type(*terminal, "stty size\n");
  EXPECT_TRUE(Eventually([&] { return out->Text().find("30 120") != std::string::npos; })) << out->Text();
}

// Close kills the login process and whatever it started in its group; afterwards the terminal
// is gone and a second Close says so.
TEST_F(TerminalTest, CloseKillsTheLogin) {
  auto terminal = Open("exec sleep 100");
  ASSERT_TRUE(terminal);
  const pid_t pid = terminal->Pid();
  ASSERT_TRUE(terminal->Close());
  auto end = terminal->Wait();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "signal: killed");
  EXPECT_NE(::kill(pid, 0), 0);
  auto again = terminal->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid argument");
  EXPECT_FALSE(terminal->SetSize(80, 24));
}

// The end of the login process reaches the loop (the session's watcher), ends reading, and Wait
// reports how it ended; also when the process is killed from outside.
TEST_F(TerminalTest, EndOfTheLoginIsSeen) {
  for (const char* how : {"logout", "kill"}) {
    SCOPED_TRACE(how);
    auto terminal = Open(std::string(how) == "logout" ? "exec /bin/sh" : "exec sleep 100");
    ASSERT_TRUE(terminal);
    std::atomic<bool> exited = false;
    loop_.Call([&] { terminal->OnExit([&] { exited = true; }); });
    auto out = ReadAll(*terminal);
    if (std::string(how) == "logout") {
      Type(*terminal, "exit 3\n");
    } else {
      ::kill(terminal->Pid(), SIGKILL);
    }
    EXPECT_TRUE(Eventually([&] { return exited.load(); }));
    EXPECT_TRUE(Eventually([&] { return !out->End().empty(); }));
    auto end = terminal->Wait();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), std::string(how) == "logout" ? "exit status 3" : "signal: killed");
    EXPECT_TRUE(terminal->Close());
  }
}

TEST_F(TerminalTest, MissingLoginProgram) {
  auto terminal = Terminal::Open(loop_, (dir_ / "nologin").string());
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().text(), "fork/exec " + (dir_ / "nologin").string() + ": no such file or directory");
}

}  // namespace
}  // namespace agent::shell
