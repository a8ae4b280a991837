// Remote shell: the login program on a pseudo-terminal, and the request handling of the shell
// service with its failure texts.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "msg/message.hpp"
#include "platform/io_loop.hpp"
#include "platform/process.hpp"
#include "shell/service.hpp"
#include "shell/terminal.hpp"
#include "test_support.hpp"
#include "util/chan.hpp"
#include "ws_fixture.hpp"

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
  Type(*terminal, "stty size; echo sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$; tty\n");
  EXPECT_TRUE(Eventually([&] { return out->Text().find("/dev/pts/") != std::string::npos; })) << out->Text();
  const std::string text = out->Text();
  EXPECT_NE(text.find("40 128"), std::string::npos) << text;
  const auto pid = std::to_string(terminal->Pid());
  EXPECT_NE(text.find("sid=" + pid + " pid=" + pid), std::string::npos) << text;
  // Read from here while the shell waits for input: a command of its own would see the pipes
  // it holds for a moment while it starts a pipeline. (dash keeps its terminal copy at 10.)
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "10"}));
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

// Once the login process has ended, reading gives what it wrote before its end and then ends,
// and Wait reports how it ended: after a logout, after a kill, and when a process it left
// behind still has the terminal open (so that the terminal is never hung up).
TEST_F(TerminalTest, EndOfTheLoginIsSeen) {
  if (test::UnderEmulation()) GTEST_SKIP() << "under qemu-user the terminal's hang-up reaches the reader differently";
  const std::string left = (dir_ / "left.pid").string();
  struct Case {
    const char* how;
    std::string body;
    std::string last;  // the end of what reading gives
    const char* end;
  };
  const Case cases[] = {
      // Much output just before the end: most of it still waits in the terminal then.
      {"logout", "head -c 20000 /dev/zero | tr '\\0' x; echo; echo last; exit 3", "x\r\nlast\r\n", "exit status 3"},
      {"kill", "echo ready; exec sleep 100", "ready\r\n", "signal: killed"},
      {"left behind", "sleep 100 & echo $! > " + left + "; echo last; exit 0", "last\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto terminal = Open(c.body);
    ASSERT_TRUE(terminal);
    auto out = ReadAll(*terminal);
    if (std::string(c.how) == "kill") {
      EXPECT_TRUE(Eventually([&] { return out->Text().find("ready") != std::string::npos; }));
      ::kill(terminal->Pid(), SIGKILL);
    }
    EXPECT_TRUE(Eventually([&] { return !out->End().empty(); }));
    EXPECT_EQ(out->End(), "EOF");
    const std::string text = out->Text();
    EXPECT_TRUE(text.ends_with(c.last)) << text.substr(text.size() > 40 ? text.size() - 40 : 0);
    if (std::string(c.how) == "logout") {
      EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 20000);
    }
    auto end = terminal->Wait();
    EXPECT_EQ(end ? "" : end.error().text(), c.end);
    EXPECT_TRUE(terminal->Close());
  }
  if (const std::string pid = test::ReadText(left); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// A login program that closes the terminal and hangs it up (vhangup) before it opens it again
// for the user's shell, as the system's login may: reading goes on across it and input still
// reaches the shell. (The hang-up itself discards output not yet read: the stand-in waits until
// the test has read its first line.) Hanging a terminal up takes root.
TEST_F(TerminalTest, HangupBeforeTheShell) {
  if (geteuid() != 0) GTEST_SKIP() << "vhangup needs root";
  const auto program = dir_ / "hangup.py";
  test::WriteText(program, R"(import ctypes, os, signal, sys, time
tty = os.ttyname(0)
print("before", flush=True)
sys.stdin.readline()
for fd in (0, 1, 2):
    os.close(fd)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
if ctypes.CDLL(None, use_errno=True).vhangup() != 0:
    raise SystemExit(1)
time.sleep(0.3)  # a while without the terminal open
fd = os.open(tty, os.O_RDWR)  # 0 again: the controlling terminal once more
os.set_inheritable(fd, True)
os.dup2(fd, 1)
os.dup2(fd, 2)
print("after", flush=True)
os.execv("/bin/sh", ["sh"])
)");
  auto terminal = Open("exec /usr/bin/python3 " + program.string());
  ASSERT_TRUE(terminal);
  auto out = ReadAll(*terminal);
  ASSERT_TRUE(Eventually([&] { return out->Text().find("before") != std::string::npos; })) << out->Text();
  Type(*terminal, "go\n");
  EXPECT_TRUE(Eventually([&] { return out->Text().find("after") != std::string::npos; })) << out->Text();
  Type(*terminal, "echo typed$((40+2))\n");
  EXPECT_TRUE(Eventually([&] { return out->Text().find("typed42") != std::string::npos; })) << out->Text();
  EXPECT_EQ(out->End(), "");
  Type(*terminal, "exit 4\n");
  EXPECT_TRUE(Eventually([&] { return !out->End().empty(); }));
  auto end = terminal->Wait();
  EXPECT_EQ(end ? "" : end.error().text(), "exit status 4");
}

TEST_F(TerminalTest, MissingLoginProgram) {
  if (test::UnderEmulation()) GTEST_SKIP() << "under qemu-user the emulator starts and reports the missing program itself";
  auto terminal = Terminal::Open(loop_, (dir_ / "nologin").string());
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().text(), "fork/exec " + (dir_ / "nologin").string() + ": no such file or directory");
}

// The service against a stream endpoint in the test process, with a login stand-in that runs
// /bin/sh.
class ServiceTest : public TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    ServiceOptions options;
    options.url = server_.Url();
    options.cert_pem = server_.CaPem();
    options.login = Login("echo welcome; exec /bin/sh");
    options.input_timeout = input_timeout_;
    options.max_sessions = 3;
    service_ = std::make_unique<Service>(loop_, options, [] { return "SN 1&x"; }, send_);
  }
  void TearDown() override {
    service_.reset();
    TerminalTest::TearDown();
  }

  static msg::Message Request(msg::MessageType type, nlohmann::json data) {
    msg::Message m;
    m.RequestId = "r-" + std::to_string(static_cast<int>(type));
    m.DeviceId = "SN";
    m.Type = type;
    m.Data = std::move(data);
    return m;
  }
  // The reply to a request, which the service sends before it takes the next one.
  msg::Message Ask(msg::MessageType type, nlohmann::json data) {
    auto request = Request(type, std::move(data));
    switch (type) {
      case msg::MessageType::OpenRshSession: service_->OpenSession(request); break;
      case msg::MessageType::StartRshTransfer: service_->StartSession(request); break;
      case msg::MessageType::CloseRshSession: service_->CloseSession(request); break;
      default: service_->SetTerminalSize(request); break;
    }
    util::RecvCase<msg::Record> reply(send_);
    if (util::SelectUntil(util::Clock::now() + 10s, reply) != 0 || !reply.value) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    return std::get<msg::Message>(*reply.value);
  }
  // Opens and starts a session; gives the stream endpoint's side of it.
  std::shared_ptr<test::WsServer::Session> Open(const std::string& id) {
    auto opened = Ask(msg::MessageType::OpenRshSession, {{"streamId", id}});
    EXPECT_EQ(opened.State, msg::MessageState::Completed) << msg::ToJson(opened);
    auto stream = server_.Accept();
    EXPECT_TRUE(stream);
    auto started = Ask(msg::MessageType::StartRshTransfer, {{"streamId", id}});
    EXPECT_EQ(started.State, msg::MessageState::Completed) << msg::ToJson(started);
    return stream;
  }
  // Output of the stream until it holds `what`, each message at most kMessageSize bytes.
  static bool Expect(test::WsServer::Session& stream, const std::string& what) {
    std::string seen;
    while (seen.find(what) == std::string::npos) {
      auto m = stream.Receive(5s);
      if (!m) return false;
      EXPECT_TRUE(m->binary);
      EXPECT_LE(m->data.size(), kMessageSize);
      seen += m->data;
    }
    return true;
  }

  std::chrono::milliseconds input_timeout_ = 300s;
  test::WsServer server_;
  util::Chan<msg::Record> send_{16};
  std::unique_ptr<Service> service_;
};

// Every request's failure, with the reply's type, state and data.
TEST_F(ServiceTest, FailureTexts) {
  using T = msg::MessageType;
  auto stream = Open("s1");
  ASSERT_TRUE(stream);
  struct Case {
    T type;
    nlohmann::json data;
    nlohmann::json reply;  // the failure data; null: success
  };
  const Case cases[] = {
      {T::OpenRshSession, {{"streamId", 5}},
       {{"message", "Failed to open remote shell session: Unable parse request data - streamId is not a string"}}},
      {T::OpenRshSession, {{"streamId", "s1"}},
       {{"message", "Failed to open remote shell session: Stream id already used - s1"}}},
      {T::StartRshTransfer, nlohmann::json::object(),
       {{"message", "Failed to start remote shell transfer: Unable parse request data - streamId is not a string"}}},
      {T::StartRshTransfer, {{"streamId", "nope"}},
       {{"message", "Failed to start remote shell transfer: Unknown stream id - nope"}}},
      {T::CloseRshSession, {{"streamId", nullptr}},
       {{"message", "Failed to close remote shell session: Failed to parse request data - streamId is not a string"}}},
      {T::CloseRshSession, {{"streamId", "nope"}}, nullptr},
      {T::SetTerminalSize, {{"columns", 80}, {"rows", 24}},
       {{"streamId", ""},
        {"message", "Failed to set terminal size on session : Failed to parse request data - streamId is not a string"}}},
      {T::SetTerminalSize, {{"streamId", "s1"}, {"columns", "120"}, {"rows", 30}},
       {{"streamId", "s1"},
        {"message", "Failed to set terminal size on session s1: Failed to parse request data - columns is not an int"}}},
      {T::SetTerminalSize, {{"streamId", "s1"}, {"columns", 120.0}, {"rows", 30.5}},
       {{"streamId", "s1"},
        {"message", "Failed to set terminal size on session s1: Failed to parse request data - rows is not an int"}}},
      {T::SetTerminalSize, {{"streamId", "nope"}, {"columns", 80}, {"rows", 24}},
       {{"streamId", "nope"}, {"message", "Failed to set terminal size on session nope: No session with id nope"}}},
      {T::SetTerminalSize, {{"streamId", "s1"}, {"columns", -1}, {"rows", 24}},
       {{"streamId", "s1"}, {"message", "Failed to set terminal size on session s1: invalid argument"}}},
      {T::SetTerminalSize, {{"streamId", "s1"}, {"columns", 120.0}, {"rows", 30.0}}, nullptr},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto reply = Ask(c.type, c.data);
    EXPECT_EQ(reply.Type, static_cast<T>(static_cast<int>(c.type) + 1));
    EXPECT_EQ(reply.RequestId, Request(c.type, {}).RequestId);
    EXPECT_EQ(reply.State, c.reply.is_null() ? msg::MessageState::Completed : msg::MessageState::Failed);
    EXPECT_EQ(reply.Data.value_or(nullptr), c.reply);
    if (!c.reply.is_null()) {
      EXPECT_NE(log.Text().find(c.reply["message"].get<std::string>()), std::string::npos);
    }
  }
  // The failed requests left the session as it was: the resize took effect, input still flows.
  ASSERT_TRUE(stream->Send("stty size\n", true));
  EXPECT_TRUE(Expect(*stream, "30 120"));
}

// A stream id with query characters still makes a working session; a session over the cap is
// refused before any dial.
TEST_F(ServiceTest, CapAndOddIds) {
  auto first = Open("a b&c");
  ASSERT_TRUE(first);
  ASSERT_TRUE(Open("2"));
  ASSERT_TRUE(Open("3"));
  auto reply = Ask(msg::MessageType::OpenRshSession, {{"streamId", "4"}});
  EXPECT_EQ(reply.Data.value_or(nullptr),
            nlohmann::json({{"message", "Failed to open remote shell session: too many sessions (3)"}}));
  EXPECT_FALSE(server_.Accept(200ms));
  ASSERT_TRUE(first->Send("echo $TERM\n", true));
  EXPECT_TRUE(Expect(*first, "xterm"));
}

// Sessions run on the I/O loop: with several open and busy, the service has no thread of its
// own once the requests are handled. A closed session's stream ends from the device side and
// its login goes.
TEST_F(ServiceTest, SessionsCostNoThreads) {
  std::vector<std::shared_ptr<test::WsServer::Session>> streams;
  for (const char* id : {"1", "2", "3"}) {
    streams.push_back(Open(id));
    ASSERT_TRUE(streams.back());
    ASSERT_TRUE(streams.back()->Send("echo ready$((40+2))\n", true));
    EXPECT_TRUE(Expect(*streams.back(), "ready42"));
  }
  EXPECT_TRUE(Eventually([] { return test::Threads("rsh") == 0; }));
  auto reply = Ask(msg::MessageType::CloseRshSession, {{"streamId", "2"}});
  EXPECT_EQ(reply.State, msg::MessageState::Completed);
  EXPECT_TRUE(streams[1]->Ended());
  service_->KillAllSessions();
  EXPECT_TRUE(streams[0]->Ended());
  EXPECT_TRUE(streams[2]->Ended());
  EXPECT_TRUE(Eventually([] { return test::Threads("rsh") == 0; }));
}

// Output keeps flowing, but only the operator's input counts: a silent operator loses the
// session; one who types keeps it.
class InactivityTest : public ServiceTest {
 protected:
  InactivityTest() { input_timeout_ = 600ms; }
};

TEST_F(InactivityTest, OnlyInputCounts) {
  test::LogCapture log;
  auto typing = Open("typing");
  ASSERT_TRUE(typing);
  auto silent = Open("silent");
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->Send("while :; do echo tick; sleep 0.05; done\n", true));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(typing->Send("echo in" + std::to_string(i) + "\n", true));
    EXPECT_TRUE(Expect(*typing, "in" + std::to_string(i) + "\r\n"));
    std::this_thread::sleep_for(150ms);  // the operator's pace
  }
  EXPECT_TRUE(Expect(*silent, "tick"));
  EXPECT_TRUE(silent->Ended(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_NE(log.Text().find("Session timed out due to inactivity."), std::string::npos);
  EXPECT_FALSE(typing->Ended(0ms));
}

}  // namespace
}  // namespace agent::shell
