// Tunnel requests, the tunnel state file, and the pieces of the tunnel bridge that run without
// the VPN bridge itself: the output checks, the command-line tool and the process check against
// stand-ins. The bridge operations against the real VPN bridge are in tests/e2e/test_vpn.py.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "test_support.hpp"
#include "vpn/bridge.hpp"
#include "vpn/tunnels.hpp"

namespace agent::vpn {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Runs the body with the local time zone set to `tz`.
class ZoneGuard {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // stop being valid once the variable changes. tzset then makes the C library's local time
  // functions pick up the new zone.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // An unset TZ and an empty one are different settings, so a variable that was missing at the
    // start is removed again, not set to an empty string.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(StateFile, Format) {
  ZoneGuard utc("UTC");
  // A registry without connections is written as null, not as an empty array, and the closing
  // newline is part of the format.
  EXPECT_EQ(EncodeState({}), "{\"CascadeConnections\":null}\n");
  const auto t = SysClock::time_point(1700000000s) + 120ms;
  State s{{{"a<b>&c", t, false}, {"p", SysClock::time_point(1700000000s), true}}};
  EXPECT_EQ(EncodeState(s),
            "{\"CascadeConnections\":[{\"Name\":\"a\\u003cb\\u003e\\u0026c\",\"Created\":\"2023-11-14T22:13:20.12Z\","
            "\"IsPDN\":false},{\"Name\":\"p\",\"Created\":\"2023-11-14T22:13:20Z\",\"IsPDN\":true}]}\n");
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->CascadeConnections.size(), 2u);
  EXPECT_EQ(back->CascadeConnections[0].Name, "a<b>&c");
  EXPECT_EQ(back->CascadeConnections[0].Created, t);
  EXPECT_TRUE(back->CascadeConnections[1].IsPDN);
}

TEST(StateFile, LocalZoneOffsetAndNanoseconds) {
  ZoneGuard zone("EST5");  // UTC-5 all year
  // The same instant as 22:13:20 UTC, less five hours, gives 17:13:20 with the offset -05:00. The
  // nine digits of the fraction end in 9, so none are trimmed, and parsing must return exactly the
  // same time point.
  const auto t = SysClock::time_point(1700000000s) + 123456789ns;
  const std::string text = FormatTime(t);
  EXPECT_EQ(text, "2023-11-14T17:13:20.123456789-05:00");
  EXPECT_EQ(ParseTime(text).value(), t);
  // A space in place of the "T", with no offset, is refused, and so is month 13, although its
  // shape is right.
  EXPECT_FALSE(ParseTime("2023-11-14 17:13:20"));
  EXPECT_FALSE(ParseTime("2023-13-14T17:13:20Z"));
}

TEST(StateFile, LoadAndSave) {
  test::TempDir dir("vpnstate");
  StateFile file((dir / "linkstate.json").string());
  auto empty = file.LoadState();  // no file: an empty registry, no error
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->CascadeConnections.empty());
  ASSERT_TRUE(file.SaveState(State{{{"t1", SysClock::now(), false}}}));
  auto loaded = file.LoadState();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->CascadeConnections.size(), 1u);
  EXPECT_EQ(loaded->CascadeConnections[0].Name, "t1");
  // The file is replaced behind the back of the same StateFile object, so the next load has to
  // read the disk again. One unreadable Created value fails the whole load; it must not look like
  // the empty registry that a missing file gives.
  test::WriteText(dir / "linkstate.json", "{\"CascadeConnections\":[{\"Created\":\"yesterday\"}]}");
  auto bad = file.LoadState();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("unable to decode state file: ")) << bad.error().text();
}

// A failed save names the step that failed, and leaves the old file and no temporary file behind.
TEST(StateFile, SaveErrorsNameWhatFailed) {
  test::TempDir dir("vpnstate");
  const struct {
    const char* name;
    std::string path;
    std::string error;  // its start
  } cases[] = {
      {"no directory", (dir / "missing/linkstate.json").string(), "cannot create temporary file: open "},
      {"a directory in the way", (dir / "taken").string(), "unable to perform atomic rename: rename "},
  };
  // Makes the target of the second case a directory that is not empty. A file cannot be renamed
  // over it, so that save gets as far as its last step, while the first case already fails at
  // creating its temporary file.
  std::filesystem::create_directories(dir / "taken/inside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the StateFile must work even where its directory is missing; the error is expected
    // from the save alone.
    auto saved = StateFile(c.path).SaveState(State{});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with(c.error)) << saved.error().text();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken/inside"));
  // Only "taken" may remain: neither a temporary file from the failed rename nor a "missing"
  // directory created along the way.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "taken") << "left behind";
  }
}

// The temporary files of a save that a power cut interrupted go when the file is next opened;
// files that only look alike stay.
TEST(StateFile, StaleTemporariesAreRemoved) {
  test::TempDir dir("vpnstate");
  // The first two names end in twelve hexadecimal digits and count as leftovers. ".bak" has the
  // same prefix but not that ending, and the last name is the state file itself.
  for (const char* name : {".linkstate.json.0123456789ab", ".linkstate.json.ffffffffffff", ".linkstate.json.bak",
                           "linkstate.json"}) {
    test::WriteText(dir / name, "{\"CascadeConnections\":null}\n");
  }
  // The constructor alone does the cleaning; no load or save follows before the directory is
  // listed.
  StateFile file((dir / "linkstate.json").string());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  // A directory iterator gives its entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".linkstate.json.bak", "linkstate.json"}));
}

// Each request carries the same two ids, which the handler tests expect to find again in the
// answer.
msg::Message Req(msg::MessageType type, nlohmann::json data) {
  msg::Message m;
  m.RequestId = "r1";
  m.DeviceId = "dev";
  m.Type = type;
  m.Data = std::move(data);
  return m;
}

TEST(OpenRequest, Parsing) {
  struct Case {
    nlohmann::json data;
    const char* error;  // nullptr: parses
    // pdn and cmds are compared only in rows that parse; in the failing rows they are fillers.
    bool pdn;
    std::vector<std::string> cmds;
  };
  // Brackets around the list are stripped, also when doubled, and the rest is split at commas
  // without trimming: "[Hub BRIDGE, CascadeList]" gives "Hub BRIDGE" and " CascadeList" with its
  // leading space. Empty pieces are kept, so "a,,b" gives three commands and "[]" gives one empty
  // command, not none. Without a ConnectionType the tunnel is not pdn, and the type is
  // case-sensitive: "sra" parses, "SRA" does not.
  const Case cases[] = {
      {{{"ConnectionName", "t"}, {"BridgeCommand", "[Hub BRIDGE, CascadeList]"}}, nullptr, false,
       {"Hub BRIDGE", " CascadeList"}},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "[[a]]"}, {"ConnectionType", "pdn"}}, nullptr, true, {"a"}},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "[]"}, {"ConnectionType", "sra"}}, nullptr, false, {""}},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "a,,b"}}, nullptr, false, {"a", "", "b"}},
      {{{"ConnectionName", "t"}, {"BridgeCommand", "x"}, {"ConnectionType", "SRA"}},
       "invalid data: unrecognized tunnel type", false, {}},
      {{{"BridgeCommand", "x"}}, "invalid data: missing key ConnectionName", false, {}},
      {{{"ConnectionName", 5}, {"BridgeCommand", "x"}}, "invalid data: key ConnectionName is not a string", false, {}},
      {{{"ConnectionName", "t"}}, "invalid data: missing key BridgeCommand", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto r = ParseOpenRequest(Req(msg::MessageType::OpenTunnel, c.data));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->name, "t");
      EXPECT_EQ(r->pdn, c.pdn);
      EXPECT_EQ(r->cmds, c.cmds);
    }
  }
}

TEST(ServiceOutput, ChecksIgnoreCaseAndLineBreaks) {
  EXPECT_TRUE(CheckOutput("The SoftEther VPN Bridge service\nhas been started.\n", kVpnBridgeStart, "x"));
  EXPECT_TRUE(CheckOutput("Stopping the SoftEther VPN Bridge service ...\nSoftEther VPN Bridge service has been stopped.\n",
                          kVpnBridgeStop, "x"));
  // The third argument becomes the whole error text when the expected phrase is not found. In the
  // passing calls above, "x" is never seen.
  auto r = CheckOutput("nothing\n", kVpnBridgeStart, "Failed to start VPN Bridge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to start VPN Bridge");
}

// Writes an executable shell script that stands in for a real program. The mode is set explicitly
// because a newly written file normally has no execute permission and could not be started.
void Script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  test::WriteText(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Pauses and retries are cut to milliseconds and a single try, while the two command timeouts stay
// at 5 s so that a script started on a busy machine does not run into them.
BridgeOptions FastOptions() {
  BridgeOptions o;
  o.ready_pause = 10ms;
  o.ready_tries = 1;
  o.vpncmd_timeout = 5s;
  o.service_timeout = 5s;
  o.exit_wait = 100ms;
  return o;
}

TEST(ServiceTools, CommandLineToolGetsEachArgumentAndTheCommandsOnInput) {
  test::SimRoot root("vpncmd");
  Script(root / "sbin/vpncmd",
         "for a in \"$@\"; do echo \"$a\"; done > \"$0.args\"\ncat > \"$0.input\"\n"
         "exit $(cat \"$0.status\" 2>/dev/null || echo 0)\n");
  Service service(FastOptions());
  // The second command holds a semicolon and a shell command. It has to reach the tool's input
  // unchanged, one command per line with its leading space, and must not appear among the
  // arguments.
  ASSERT_TRUE(service.RunCommands({"Hub BRIDGE", " CascadeCreate x /SERVER:127.0.0.1:9; touch /tmp/no"}));
  EXPECT_EQ(test::ReadText(root / "sbin/vpncmd.args"), "127.0.0.1:443\n/SERVER\n");
  EXPECT_EQ(test::ReadText(root / "sbin/vpncmd.input"), "Hub BRIDGE\n CascadeCreate x /SERVER:127.0.0.1:9; touch /tmp/no\n");
  // From here on the same script exits with 1, and that exit code has to show up in the error
  // text.
  test::WriteText(root / "sbin/vpncmd.status", "1");
  auto failed = service.RunCommands({"x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "vpncmd error 1");
}

TEST(ServiceTools, AlreadyStartedServiceIsAcceptedWithoutWaiting) {
  test::SimRoot root("vpnsvc");
  std::filesystem::create_directories(root / "proc");
  Script(root / "sbin/vpnbridge",
         "echo \"$1\" >> \"$0.calls\"\necho 'The SoftEther VPN Bridge service has been already started.'\n"
         "echo 'Run the \"vpnbridge stop\" command to stop this service.'\n");
  test::LogCapture log;
  Service service(FastOptions());
  ASSERT_TRUE(service.Start());
  // A single "start" line proves that the tool was run once and not called again, for example to
  // stop or restart the service.
  EXPECT_EQ(test::ReadText(root / "sbin/vpnbridge.calls"), "start\n");
  EXPECT_NE(log.Text().find("Ignoring error ... VPN Bridge was already running"), std::string::npos);
  // Neither the retry message nor the ready message may appear: both would mean that the readiness
  // wait was entered.
  EXPECT_EQ(log.Text().find("Bridge not listening yet"), std::string::npos);
  EXPECT_EQ(log.Text().find("Bridge ready to be configured"), std::string::npos);
}

TEST(ServiceTools, ProcessCheckSkipsEndedProcesses) {
  test::SimRoot root("vpnproc");
  // The test's own process id serves as the one live entry, so the result shows which directory
  // was chosen: entry 1 has the right name but is a zombie.
  const std::string self = std::to_string(::getpid());
  std::filesystem::create_directories(root / "proc" / self);
  std::filesystem::create_directories(root / "proc" / "1");  // lexically first
  std::filesystem::create_directories(root / "proc" / "self");
  test::WriteText(root / "proc/1/status", "Name:\tvpnbridge\nState:\tZ (zombie)\n");
  test::WriteText(root / "proc/self/status", "Name:\tvpnbridge\nState:\tS (sleeping)\n");
  test::WriteText(root / "proc" / self / "status", "Name:\tvpnbridge\nState:\tS (sleeping)\n");
  Service service(FastOptions());
  EXPECT_EQ(service.FindProcess("vpnbridge"), std::optional<pid_t>(::getpid()));
  EXPECT_EQ(service.FindProcess("vpncmd"), std::nullopt);
  // Now both numbered entries are zombies. "self" still shows a sleeping process of the right
  // name, so an empty result also proves that entries that are not numbers are passed over.
  test::WriteText(root / "proc" / self / "status", "Name:\tvpnbridge\nState:\tZ (zombie)\n");
  EXPECT_EQ(service.FindProcess("vpnbridge"), std::nullopt);
}

// A bridge that records calls and fails on request.
class FakeBridge final : public Bridge {
 public:
  Result<void> CloseAllTunnels() override { return record("closeall"); }
  // The failing call is recorded too, so a test can tell a refusal by the bridge from a request
  // that never reached it.
  Result<void> CloseTunnel(const std::string& name) override {
    if (name == "unknown") {
      (void)record("close " + name);
      return Fail(std::string(kErrNotFound));
    }
    return record("close " + name);
  }
  Result<bool> IsIdle() override { return true; }
  Result<void> OpenTunnel(const std::string& name, bool pdn, const std::vector<std::string>& cmds) override {
    if (block) {
      // This lock must end with the block: record() below locks the same mutex, which a thread may
      // not lock twice.
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return !block; });
    }
    if (name == "refused") {
      (void)record("open refused");
      return Fail("vpncmd error 1");
    }
    // Only the number of commands is recorded, so opening t1 with "[a, b]" reads "open t1 sra 2".
    return record(fmt::format("open {} {} {}", name, pdn ? "pdn" : "sra", cmds.size()));
  }
  Result<void> RunCommands(const std::vector<std::string>&) override { return {}; }
  void Stop() override {}

  Result<void> record(std::string call) {
    std::lock_guard lock(m_);
    calls.push_back(std::move(call));
    return {};
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_);
    return calls;
  }
  // The flag changes under the mutex that the waiting thread uses, so the wake-up cannot fall
  // between its check of the flag and its going to sleep.
  void Release() {
    std::lock_guard lock(m_);
    block = false;
    cv_.notify_all();
  }
  bool block = false;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls;
};

class MemoryState final : public StateManager {
 public:
  Result<State> LoadState() override { return state; }
  Result<void> SaveState(const State& s) override {
    state = s;
    ++saves;
    return {};
  }
  // Starts with one leftover connection, so that a test can see it being discarded when the
  // handler starts.
  State state{{{"stale", SysClock::now(), false}}};
  int saves = 0;
};

struct HandlerFixture {
  explicit HandlerFixture(bool with_bridge, bool block = false) {
    auto* raw = new FakeBridge;
    // Set before the handler exists, so the first opening already finds it.
    raw->block = block;
    bridge = raw;
    handler = std::make_unique<TunnelHandler>(
        send, state,
        [this, with_bridge]() -> Result<std::unique_ptr<Bridge>> {
          // Ownership passes to the unique_ptr here, so this function may run only once per
          // fixture. When it returns the failure, the fake is destroyed with it and the fixture's
          // bridge pointer must no longer be used.
          std::unique_ptr<Bridge> owned(bridge);
          if (!with_bridge) return Fail("Tunnel bridge is not ready");
          return owned;
        },
        [this](const info::InfoMap& info) {
          std::lock_guard lock(m);
          infos.push_back(info.at("tunnelOpState"));
        },
        util::Chan<util::Empty>(0));
    handler->InitTunnelHandler();
  }
  // Takes one answer from the channel, so a test has to call it once for each request that is
  // answered.
  msg::Message Reply() {
    auto r = send.recv();
    return std::get<msg::Message>(*r);
  }
  // Members are destroyed in reverse order, so the handler goes before the channel and the state
  // it was given.
  util::Chan<msg::Record> send{0};
  MemoryState state;
  FakeBridge* bridge;
  std::unique_ptr<TunnelHandler> handler;
  std::mutex m;
  std::vector<std::string> infos;
};

TEST(TunnelHandler, AnswersOpenAndClose) {
  test::LogCapture log;
  HandlerFixture f(true);
  EXPECT_TRUE(f.state.state.CascadeConnections.empty());  // discarded at start
  // Waits for the answer before returning, which keeps the requests strictly one after another and
  // makes the recorded order of bridge calls predictable.
  auto open = [&](nlohmann::json data) {
    f.handler->HandleTunnelOperation(Req(msg::MessageType::OpenTunnel, std::move(data)), msg::MessageType::OpenTunnel);
    return f.Reply();
  };
  auto r = open({{"ConnectionName", "t1"}, {"BridgeCommand", "[a, b]"}});
  EXPECT_EQ(r.Type, msg::MessageType::OpenTunnelResponse);
  EXPECT_EQ(r.State, msg::MessageState::Completed);
  EXPECT_EQ(r.RequestId, "r1");
  EXPECT_EQ(r.DeviceId, "dev");
  EXPECT_EQ(*r.Data, (nlohmann::json{{"message", "success"}}));
  // "PDN" in capitals already fails in parsing: the bridge records no call and no "pending" is
  // reported.
  r = open({{"ConnectionName", "t2"}, {"BridgeCommand", "[a]"}, {"ConnectionType", "PDN"}});
  EXPECT_EQ(r.State, msg::MessageState::Failed);
  EXPECT_EQ(*r.Data, (nlohmann::json{{"message", "failed"}}));
  // This one parses and is turned down by the bridge, so it adds "open refused" to the calls, and
  // both "pending" and "failed" to the reported states.
  r = open({{"ConnectionName", "refused"}, {"BridgeCommand", "[a]"}, {"ConnectionType", "pdn"}});
  EXPECT_EQ(r.State, msg::MessageState::Failed);

  f.handler->HandleTunnelOperation(Req(msg::MessageType::CloseTunnel, {{"ConnectionName", "unknown"}}),
                                   msg::MessageType::CloseTunnel);
  r = f.Reply();
  EXPECT_EQ(r.Type, msg::MessageType::CloseTunnelResponse);
  EXPECT_EQ(r.State, msg::MessageState::Failed);
  // Without a ConnectionName the request is answered as failed and the bridge is not called.
  f.handler->HandleTunnelOperation(Req(msg::MessageType::CloseTunnel, {}), msg::MessageType::CloseTunnel);
  EXPECT_EQ(f.Reply().State, msg::MessageState::Failed);
  f.handler->HandleTunnelOperation(Req(msg::MessageType::CloseTunnel, {{"ConnectionName", "t1"}}),
                                   msg::MessageType::CloseTunnel);
  EXPECT_EQ(f.Reply().State, msg::MessageState::Completed);
  // Another type is dropped without an answer; the close-all signal is taken.
  f.handler->HandleTunnelOperation(Req(msg::MessageType::GetStats, {}), msg::MessageType::GetStats);
  f.handler->CloseAll();
  // Stop has to come before the calls are read, since the close-all may still be running when
  // CloseAll returns.
  f.handler->Stop();

  EXPECT_EQ(f.bridge->Calls(), (std::vector<std::string>{"open t1 sra 2", "open refused", "close unknown",
                                                         "close t1", "closeall"}));
  {
    std::lock_guard lock(f.m);
    // Success is not reported to the status API; a refusal is.
    EXPECT_EQ(f.infos, (std::vector<std::string>{"pending", "pending", "failed"}));
  }
  const std::string text = log.Text();
  for (const char* line : {"Handling OpenTunnel", "Tunnel t1 creation successful.", "OpenTunnel Request complete",
                           "Handling CloseTunnel", "could not close tunnel: not found", "Missing connection name.",
                           "CloseTunnel Request complete", "Closing all tunnels..."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(TunnelHandler, WithoutABridgeEverythingFailsAndCloseAllIsTaken) {
  test::LogCapture log;
  // The log capture above must already exist, because the bridge is created, and its failure
  // logged, while the fixture is being built.
  HandlerFixture f(false);
  EXPECT_NE(log.Text().find("Failed to create the bridge: Tunnel bridge is not ready"), std::string::npos);
  f.handler->HandleTunnelOperation(
      Req(msg::MessageType::OpenTunnel, {{"ConnectionName", "t"}, {"BridgeCommand", "[a]"}}),
      msg::MessageType::OpenTunnel);
  EXPECT_EQ(f.Reply().State, msg::MessageState::Failed);
  f.handler->HandleTunnelOperation(Req(msg::MessageType::CloseTunnel, {{"ConnectionName", "t"}}),
                                   msg::MessageType::CloseTunnel);
  EXPECT_EQ(f.Reply().State, msg::MessageState::Failed);
  // Nothing can be closed without a bridge, yet this call still has to return; otherwise the test
  // would hang here.
  f.handler->CloseAll();
  f.handler->Stop();
}

TEST(TunnelHandler, CloseAllWaitsForALongOpeningAndStopReleasesWaiters) {
  HandlerFixture f(true, /*block=*/true);
  f.handler->HandleTunnelOperation(
      Req(msg::MessageType::OpenTunnel, {{"ConnectionName", "slow"}, {"BridgeCommand", "[a]"}}),
      msg::MessageType::OpenTunnel);
  std::atomic<bool> taken{false};
  // CloseAll blocks until the handler takes the signal. Called on the test's own thread it would
  // never return, because Release further down would not be reached.
  auto closer = platform::Thread::Start("closer", [&] {
    f.handler->CloseAll();
    taken = true;
  });
  ASSERT_TRUE(closer);
  EXPECT_TRUE(test::Consistently([&] { return !taken; }, 50ms));  // the opening still runs
  f.bridge->Release();
  EXPECT_EQ(f.Reply().State, msg::MessageState::Completed);
  closer->Join();
  EXPECT_TRUE(taken);
  f.handler->Stop();
  // The order shows that the close-all did not overtake the opening that was already running.
  EXPECT_EQ(f.bridge->Calls(), (std::vector<std::string>{"open slow sra 1", "closeall"}));
  f.handler->CloseAll();  // after Stop: returns at once
}

TEST(TunnelHandler, NoThreadWhileIdleAndEveryRequestAnsweredUnderLoad) {
  HandlerFixture f(true);
  // Setting up the handler starts no thread; one appears only when there is work.
  EXPECT_EQ(test::Threads("tunnel"), 0u);
  constexpr int kSenders = 4, kEach = 15;
  std::vector<platform::Thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    senders.push_back(*platform::Thread::Start("sender", [&, i] {
      for (int k = 0; k < kEach; ++k) {
        // True for k = 0, 5 and 10, so each sender asks for three close-alls among its 15
        // openings.
        if (k % 5 == 0) f.handler->CloseAll();
        f.handler->HandleTunnelOperation(
            Req(msg::MessageType::OpenTunnel,
                {{"ConnectionName", fmt::format("t{}-{}", i, k)}, {"BridgeCommand", "[a]"}}),
            msg::MessageType::OpenTunnel);
      }
    }));
  }
  // The answers are received while the senders still run; joining the senders first would leave
  // nobody taking answers meanwhile. They may arrive in a different order from the requests, so
  // only their number, 4 * 15 = 60, and their state are checked.
  for (int i = 0; i < kSenders * kEach; ++i) EXPECT_EQ(f.Reply().State, msg::MessageState::Completed);
  for (auto& t : senders) t.Join();
  // Once everything is served the task ends by itself; the next request starts it again.
  EXPECT_TRUE(test::Eventually([] { return test::Threads("tunnel") == 0; }));
  f.handler->CloseAll();
  f.handler->Stop();  // waits for the close-all it took
  // 60 openings, 4 * 3 = 12 close-alls from the senders and the last one make 73 calls: none may
  // be lost or merged with another.
  EXPECT_EQ(f.bridge->Calls().size(), static_cast<size_t>(kSenders * kEach + kSenders * 3 + 1));
}

}  // namespace
}  // namespace agent::vpn
