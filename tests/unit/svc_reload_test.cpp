// Service reload: the mapping from changed keys to actions, and the runs against the simulated
// device's init scripts and programs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "svc/reload.hpp"
#include "svc_support.hpp"

namespace agent::svc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One changed key and the action it must lead to; nullopt means that a change of the key triggers
// nothing.
struct MapCase {
  const char* section;
  const char* key;
  std::optional<Reload> want;
};

// The table pairs keys that share a section but differ in their result. In "gps", "enabled"
// restarts the agent while "latitude" does nothing; in "module", the two log keys go to syslogd,
// "band" needs a reboot and "name" has no action.
TEST(ReloadMapping, SectionsAndKeys) {
  const MapCase cases[] = {
      {"agent", "cloudmanaged", Reload::Agent},
      {"datalogger", "x", Reload::Agent},
      {"ddns", "host", Reload::DDNS},
      {"discserv", "x", Reload::ByReboot},
      {"encap", "mode", Reload::Serial},
      {"firewall", "enable", Reload::Firewall},
      {"gps", "enabled", Reload::Agent},
      {"gps", "latitude", std::nullopt},
      {"ipsecsetup", "x", Reload::IPSec},
      {"lan", "ipaddr", Reload::LAN},
      {"module", "loglevel", Reload::Syslogd},
      {"module", "lognumfiles", Reload::Syslogd},
      {"module", "name", std::nullopt},
      {"module", "description", std::nullopt},
      {"module", "band", Reload::ByReboot},
      {"netfilter", "x", Reload::Firewall},
      {"ntp", "server1", Reload::NTP},
      {"ovpnserverscr", "x", Reload::OpenVPN},
      {"ovpnroutes2", "x", Reload::OpenVPN},
      {"ovpnroute", "x", std::nullopt},
      {"ppp", "x", Reload::ByReboot},
      {"sim", "activesim", Reload::WAN},
      {"ssh", "port", Reload::SSH},
      {"system", "mbport", Reload::Modbus},
      {"system", "ntpserver", Reload::NTP},
      {"system", "eipenable", Reload::EIP},
      {"system", "hostname", std::nullopt},
      {"wan", "mode", Reload::WAN},
      {"web", "pass", Reload::Web},
      {"whitelist", "x", Reload::Firewall},
      {"Lan", "ipaddr", std::nullopt},  // names are compared exactly
      {"cellular", "apn", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configToReload(c.section, c.key), c.want) << c.section << "/" << c.key;
  }
}

class ReloadRun : public ::testing::Test {
 protected:
  test::SimTree sim_{"svc_reload"};
  Reloader reloader_{std::chrono::seconds(20)};
  int reboots_ = 0;

  Result<void> Trigger(const ChangeSet& diff) {
    return reloader_.triggerReloads(diff, [this] { ++reboots_; });
  }
};

TEST_F(ReloadRun, EachActionRunsOnceWithItsArguments) {
  // Seven changed keys come down to three actions: server1, server2 and ntpserver all map to NTP
  // and must give one restart, while hostname maps to nothing.
  ASSERT_TRUE(Trigger({{"lan", {"ipaddr", "netmask"}},
                       {"wan", {"mode"}},
                       {"ntp", {"server1", "server2"}},
                       {"system", {"ntpserver", "hostname"}}}));
  // LAN and WAN both signal ifmgr through pkill, with different signals. The order of the two is
  // left open, so the match is unordered.
  EXPECT_THAT(sim_.Calls("/usr/bin/pkill"), UnorderedElementsAre("-USR2 ifmgr", "-USR1 ifmgr"));
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitNtpd)), ElementsAre("restart"));
  EXPECT_THAT(sim_.Calls(std::string(paths::kReboot)), IsEmpty());
  EXPECT_EQ(reboots_, 0);
}

TEST_F(ReloadRun, RebootAloneAfterItsCallback) {
  // The "ppp" change needs a reboot, which takes the place of the web and NTP restarts that the
  // other two keys would cause on their own.
  ASSERT_TRUE(Trigger({{"ppp", {"apn"}}, {"web", {"httpport"}}, {"ntp", {"server1"}}}));
  EXPECT_EQ(reboots_, 1);
  // One empty line in the record stands for one call without arguments.
  EXPECT_THAT(sim_.Calls(std::string(paths::kReboot)), ElementsAre(""));
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitLighttpd)), IsEmpty());
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitNtpd)), IsEmpty());
}

TEST_F(ReloadRun, EmptyChangeSetAndKeysWithoutActionRunNothing) {
  ASSERT_TRUE(Trigger({}));
  ASSERT_TRUE(Trigger({{"module", {"name"}}, {"gps", {"latitude"}}, {"cellular", {"apn"}}}));
  for (auto path : {paths::kInitAgent, paths::kReboot, paths::kInitSyslogd, paths::kPkill}) {
    EXPECT_THAT(sim_.Calls(std::string(path)), IsEmpty()) << path;
  }
  EXPECT_EQ(reboots_, 0);
}

TEST_F(ReloadRun, SshWithoutDropbearSucceeds) {
  // The substr(1) drops the leading slash; joining an absolute path would replace the root of the
  // tree and point at the real device path.
  std::filesystem::remove(sim_.path() / std::string(paths::kInitDropbear).substr(1));
  EXPECT_TRUE(Trigger({{"ssh", {"port"}}}));
}

TEST_F(ReloadRun, FirstFailureEndsTheRun) {
  // Both actions are set to fail because the order in which they run is not fixed here. Whichever
  // comes first ends the run, so the two records together hold one call.
  sim_.Mark(std::string(paths::kInitNtpd), "fail");
  sim_.Mark(std::string(paths::kInitSerencap), "fail");
  auto result = Trigger({{"ntp", {"server1"}}, {"serial", {"baudrate"}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "exit status 1");
  // One of the two failing actions ran, the other was skipped.
  EXPECT_EQ(sim_.Calls(std::string(paths::kInitNtpd)).size() + sim_.Calls(std::string(paths::kInitSerencap)).size(),
            1u);
}

TEST_F(ReloadRun, HungProgramIsKilledAtItsDeadline) {
  sim_.Mark(std::string(paths::kInitLighttpd), "hang");
  // A deadline of 300 ms replaces the fixture's 20 seconds. The bound of 10 seconds below is loose
  // enough for a slow machine but still shows that the hung script was not waited for.
  Reloader quick(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto result = quick.doReload(Reload::Web);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The children of this process with their session ids, from /proc.
std::vector<std::pair<pid_t, pid_t>> OurChildren() {
  std::vector<std::pair<pid_t, pid_t>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the directories named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. Text without the closing parenthesis is
    // then skipped and does not count as an error.
    const std::string stat = agent::test::ReadText(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last ") ". What follows is state, parent, process group and
    // session.
    const size_t paren = stat.rfind(") ");
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    char state;
    pid_t ppid, pgrp, session;
    // Zombies are left out: they have already ended and merely wait to be collected.
    if (fields >> state >> ppid >> pgrp >> session && ppid == getpid() && state != 'Z') {
      found.emplace_back(std::stoi(name), session);
    }
  }
  return found;
}

// The agent's own restart stops the agent, whose stop ends every child: the restart runs in a
// session of its own, is not waited for, and outlives the stop.
TEST_F(ReloadRun, AgentRestartIsDetachedAndOutlivesTheStop) {
  // The hanging script keeps the restart alive, so that it can still be found among the children
  // after the stop.
  sim_.Mark(std::string(paths::kInitAgent), "hang");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reloader_.doReload(Reload::Agent));
  // Returning well before the script ends shows that it is not waited for, unlike the other
  // programs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::vector<std::pair<pid_t, pid_t>> children;
  // The child may exist before its script has written the record, so both are awaited together.
  agent::test::Eventually(
      [&] {
        children = OurChildren();
        return !children.empty() && sim_.Calls(std::string(paths::kInitAgent)).size() == 1;
      },
      std::chrono::seconds(10));
  ASSERT_EQ(children.size(), 1u);
  const auto [pid, session] = children.front();
  // A session id equal to the process id marks the leader of a new session.
  EXPECT_EQ(session, pid);
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitAgent)), ElementsAre("restart"));

  // This is the step in the agent's stop that ends its children. The reset afterwards lets later
  // tests in this process start programs again.
  platform::EndChildren(std::chrono::milliseconds(100));
  platform::ResetChildrenForTesting();
  EXPECT_EQ(OurChildren(), children);
  // The script would hang on past the test, so it is ended by hand.
  kill(pid, SIGKILL);
}

// A missing openvpn program is an error, whereas a missing dropbear script above counts as
// success.
TEST_F(ReloadRun, MissingProgramFails) {
  std::filesystem::remove(sim_.path() / std::string(paths::kOpenvpnd).substr(1));
  EXPECT_FALSE(reloader_.doReload(Reload::OpenVPN));
}

}  // namespace
}  // namespace agent::svc
