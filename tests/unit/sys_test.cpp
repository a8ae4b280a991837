/*
 * Tests the system layer of the agent: the release file and uptime parsers, command execution,
 * reboot and usage reset, the readers of ifconfig and route output, and the netlink link monitor.
 * Parsers are fed literal text through parameter tables, while the tests on fixtures run against a
 * private copy of the simulated device tree whose scripts they replace or delete. Much of the
 * behaviour shows only in the log, so a LogCapture has to be made before the call under test. The
 * link monitor test needs root and works in a network namespace of its own, so the machine's real
 * interfaces stay untouched.
 */
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "sys/exec.hpp"
#include "sys/link_monitor.hpp"
#include "sys/net.hpp"
#include "sys/os_release.hpp"
#include "sys/system.hpp"
#include "test_support.hpp"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because the pointer from getenv may no longer be valid after setenv.
    // An empty optional records that the variable was not set at all, which differs from being set
    // to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts back the former value, or removes the variable if there was none, so that later tests in
  // the process see the environment unchanged.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A copy of the simulated device tree in a temporary directory, used as the simulation root.
class SimTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied anew for each test, so that a test may overwrite or delete device files without
    // touching the source tree.
    fs::copy(fs::path(AGENT_SOURCE_DIR) / "sim", root_.path(), fs::copy_options::recursive);
  }

  // Maps a device path into the copy: "/bin/fails" becomes bin/fails under the root. The leading
  // slash has to go, since joining an absolute path would discard the root.
  fs::path At(std::string_view device_path) const { return root_ / fs::path(device_path).relative_path(); }

  void Write(std::string_view device_path, const std::string& content, bool executable = false) {
    fs::create_directories(At(device_path).parent_path());
    test::WriteText(At(device_path), content);
    if (executable) fs::permissions(At(device_path), fs::perms::owner_all, fs::perm_options::add);
  }

  test::SimRoot root_{"sys_test"};
};

// ---- Release file ----

struct ReleaseCase {
  std::string name;
  std::string content;
  std::optional<std::string> version;  // the value of VERSION; nothing: no such key
};

class ReleaseFileTest : public ::testing::TestWithParam<ReleaseCase> {};

// Tells a key that is missing from a key whose value could not be read: in the second case VERSION
// is present and empty.
TEST_P(ReleaseFileTest, ValueOfVersion) {
  const ReleaseCase& c = GetParam();
  OsReleaseFile f;
  ASSERT_TRUE(Load(f, c.content).has_value());
  if (c.version) {
    ASSERT_TRUE(f.contains("VERSION"));
    EXPECT_EQ(f["VERSION"], *c.version);
  } else {
    EXPECT_FALSE(f.contains("VERSION"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Literals, ReleaseFileTest,
    ::testing::Values(
        ReleaseCase{"DoubleQuoted", "VERSION=\"2.1.0\"\n", "2.1.0"},
        ReleaseCase{"BareWordIsEmpty", "VERSION=2.1.0\n", ""},
        ReleaseCase{"SpacesAroundKeyAndValue", "  VERSION  =  \"2.1.0\"  \n", "2.1.0"},
        ReleaseCase{"LastLineWithoutNewline", "A=\"1\"\nVERSION=\"3\"", "3"},
        ReleaseCase{"LaterKeyWins", "VERSION=\"1\"\nVERSION=\"2\"\n", "2"},
        ReleaseCase{"CommentsAndBlankLinesSkipped", "# VERSION=\"x\"\n\n   \n\t# c\nVERSION=\"y\"\n", "y"},
        ReleaseCase{"EqualsInsideValue", "VERSION=\"a=b\"\n", "a=b"},
        ReleaseCase{"Escapes", "VERSION=\"a\\tb\\x41\\101\\u00e9\\\"\\\\\"\n", "a\tbAA\xc3\xa9\"\\"},
        ReleaseCase{"BackQuotedIsRaw", "VERSION=`a\\nb`\n", "a\\nb"},
        ReleaseCase{"SingleQuotedCharacter", "VERSION='x'\n", "x"},
        ReleaseCase{"SingleQuotedTwoCharactersIsEmpty", "VERSION='xy'\n", ""},
        ReleaseCase{"UnterminatedIsEmpty", "VERSION=\"2.1\n", ""},
        ReleaseCase{"TextAfterClosingQuoteIsEmpty", "VERSION=\"2\"1\"\n", ""},
        ReleaseCase{"UnknownEscapeIsEmpty", "VERSION=\"\\q\"\n", ""},
        ReleaseCase{"SingleQuoteEscapedInDoubleQuotesIsEmpty", "VERSION=\"\\'\"\n", ""},
        ReleaseCase{"EmptyValue", "VERSION=\n", ""},
        ReleaseCase{"CommentOnlyFile", "# nothing here\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ReleaseFile, MalformedLineEndsLoadWithLineNumber) {
  OsReleaseFile f;
  auto r = Load(f, "A=\"1\"\n# comment\n  NO EQUALS SIGN  \nB=\"2\"\n");
  ASSERT_FALSE(r.has_value());
  // The comment counts as a line, which makes the bad one number 3, and its text is reported
  // without the surrounding blanks.
  EXPECT_EQ(r.error().text(), "Line 3: NO EQUALS SIGN");
  // Loading stops at the bad line, so B, which comes after it, is absent.
  EXPECT_EQ(f, (OsReleaseFile{{"A", "1"}}));  // pairs before the bad line stay
}

// The failure is reported twice, in the returned error and in the log, and both name the path.
TEST(ReleaseFile, MissingFileIsLoggedAndReturned) {
  LogCapture logs;
  auto r = OsReleaseLoadFile("/nonexistent/os-release");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("/nonexistent/os-release"));
  EXPECT_THAT(logs.Text(), HasSubstr("Unable to load file: /nonexistent/os-release"));
}

// ---- Uptime and time ----

struct UptimeCase {
  // The name becomes part of the test's name, so it may contain only letters and digits.
  std::string name;
  std::string content;
  uint64_t ms;
  std::string log;  // expected in the log output
};

class UptimeTest : public ::testing::TestWithParam<UptimeCase> {};

TEST_P(UptimeTest, Milliseconds) {
  const UptimeCase& c = GetParam();
  LogCapture logs;
  EXPECT_EQ(parseProcUptime(c.content), c.ms);
  // An empty `log` would match any output, so each case gives the text it expects.
  EXPECT_THAT(logs.Text(), HasSubstr(c.log));
}

// Bad input gives 0 and a log line. The text is split at each single blank, so two blanks in a row
// produce an empty middle piece and three pieces where two are expected. 1e39 is a valid number
// but exceeds the largest single-precision value, about 3.4e38, and counts as a failed conversion.
INSTANTIATE_TEST_SUITE_P(
    ProcUptime, UptimeTest,
    ::testing::Values(
        // Single precision: 12345.67 is 12345.669921875, so the fraction is dropped below ...670.
        UptimeCase{"SinglePrecisionTruncated", "12345.67 54321.00\n", 12345669, "Sending seconds as 12345669"},
        UptimeCase{"Small", "0.50 1.00\n", 500, "Sending seconds as 500"},
        UptimeCase{"TwoBlanksGiveThreePieces", "12345.67  54321.00\n", 0,
                   "Unexpected data in /proc/uptime: 12345.67  54321.00"},
        UptimeCase{"OnePiece", "12345.67\n", 0, "Unexpected data in /proc/uptime"},
        UptimeCase{"Empty", "", 0, "Unexpected data in /proc/uptime"},
        UptimeCase{"NotANumber", "up 54321.00\n", 0, "Failed to convert up to seconds: "},
        UptimeCase{"TrailingGarbage", "12.5s 1\n", 0, "Failed to convert 12.5s to seconds: "},
        UptimeCase{"OutOfRange", "1e39 1\n", 0, "Failed to convert 1e39 to seconds: "}),
    [](const auto& info) { return info.param.name; });

TEST(Time, Rfc1123InUtc) {
  // The zone is written as UTC, and the day and the hour are padded to two digits.
  EXPECT_EQ(FormatTimeUTC(std::chrono::system_clock::from_time_t(1136214245)), "Mon, 02 Jan 2006 15:04:05 UTC");
}

// ---- ExecuteCmd ----

using ExecuteCmdTest = SimTree;

TEST_F(ExecuteCmdTest, ReturnsWholeOutputUntrimmed) {
  LogCapture logs;
  // The program receives backslash and n as two characters and turns them into the newline itself.
  // Were "two words" split into two arguments, printf would repeat its format and print two lines.
  auto out = ExecuteCmd("printf", {"%s\\n", "two words"});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "two words\n");
  std::string lines = logs.Text();
  EXPECT_THAT(lines, HasSubstr("Executing command printf: "));
  EXPECT_THAT(lines, HasSubstr("two words"));
  EXPECT_THAT(lines, HasSubstr("command stdout: two words"));
}

TEST_F(ExecuteCmdTest, NonZeroExitGivesEmptyOutputAndExitError) {
  // The script writes to both streams before it fails, yet the caller gets only the error "exit
  // status 1" and not the text.
  Write("/bin/fails", "#!/bin/sh\necho some output\necho oops >&2\nexit 1\n", true);
  LogCapture logs;
  const std::string program = At("/bin/fails").string();
  auto out = ExecuteCmd(program, {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "exit status 1");
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to execute command " + program + ": exit status 1"));
}

// A program that does not exist cannot be started. The wording of the error is left open; it just
// must not be empty.
TEST_F(ExecuteCmdTest, StartFailureIsReturned) {
  auto out = ExecuteCmd(At("/bin/none").string(), {});
  ASSERT_FALSE(out.has_value());
  EXPECT_FALSE(out.error().text().empty());
}

TEST_F(ExecuteCmdTest, SecretLeavesArgumentsAndOutputOutOfTheLog) {
  // The script prints its second argument, so the secret comes back in the output as well. Both
  // places where it could reach the log are thus covered by one call.
  Write("/bin/echoback", "#!/bin/sh\necho \"$2\"\n", true);
  LogCapture logs;
  auto out = ExecuteCmd(At("/bin/echoback").string(), {"enc", "hunter2-secret"}, /*secret=*/true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "hunter2-secret\n");
  std::string lines = logs.Text();
  // The program path is still logged for a secret command.
  EXPECT_THAT(lines, HasSubstr("Executing command " + At("/bin/echoback").string()));
  EXPECT_THAT(lines, Not(HasSubstr("hunter2-secret")));
}

// ---- System ----

using SystemTest = SimTree;

TEST_F(SystemTest, InfoFromReleaseFileUptimeAndStartValues) {
  // Serial number, position and timeout are passed in, while version and uptime come from files in
  // the simulated tree. Both coordinates are exact in binary, so they can be compared for
  // equality.
  auto s = NewSystem("00:1a:2b:3c:4d:5e", "tenant-1", 47.5, -122.25, 30);
  SystemInfo info = s->GetSystemInfo();
  EXPECT_EQ(info.SerialNumber, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(info.UpTime, 12345669u);
  EXPECT_EQ(info.Version, "3.4.1");
  EXPECT_EQ(info.Major, "3");
  EXPECT_EQ(info.Minor, "4");
  EXPECT_EQ(info.Build, "112");
  EXPECT_EQ(info.BuildType, "release");
  // The id is the version and the build joined by a dot: 3.4.1 and 112.
  EXPECT_EQ(info.Version_Id, "3.4.1.112");
  EXPECT_EQ(info.Latitude, 47.5);
  EXPECT_EQ(info.Longitude, -122.25);
  EXPECT_EQ(info.WsTimeout, 30);
  // The time is the current one, so only its shape can be checked.
  EXPECT_TRUE(RE2::FullMatch(info.Time, R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} UTC)"))
      << info.Time;
  EXPECT_EQ(s->GetSerialNumber(), "00:1a:2b:3c:4d:5e");
}

TEST_F(SystemTest, MapAndJsonFormsDifferOnlyInVersionIdKey) {
  auto s = NewSystem("SN1", "t", 1.5, 2.5, 30);
  nlohmann::json map = s->GetSystemInfoAsMap();
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("serialNumber", "latitude", "longitude", "upTime", "time",
                                                    "version", "major", "minor", "build", "buildType",
                                                    "versionId", "wsTimeout"));
  // The JSON number types are part of what is promised: a latitude must stay a floating-point
  // number and the uptime an unsigned one.
  EXPECT_TRUE(map["latitude"].is_number_float());
  EXPECT_TRUE(map["longitude"].is_number_float());
  EXPECT_TRUE(map["upTime"].is_number_unsigned());
  // The exact type is compared because is_number_integer would accept an unsigned number too.
  EXPECT_EQ(map["wsTimeout"].type(), nlohmann::json::value_t::number_integer);
  EXPECT_EQ(map["versionId"], "3.4.1.112");

  // Converts the struct itself to JSON, the second of the two forms. It spells the key version_id
  // where the map has versionId.
  nlohmann::json record = s->GetSystemInfo();
  EXPECT_EQ(record["version_id"], "3.4.1.112");
  EXPECT_FALSE(record.contains("versionId"));
  EXPECT_EQ(record.size(), map.size());
  EXPECT_EQ(record["upTime"], 12345669u);
}

TEST_F(SystemTest, UnreadableReleaseFileGivesEmptyVersionFields) {
  // A line without "=", then no release file at all.
  for (std::optional<std::string> content : {std::optional<std::string>("VERSION=\"2.1.0\"\nno equals\n"),
                                             std::optional<std::string>()}) {
    if (content) {
      // The first line of this content is valid and Load would keep it, yet the version must come
      // out empty: a release file that fails to load is not used in part.
      Write(paths::kOsRelease, *content);
    } else {
      // The second round deletes the file that the first one wrote.
      fs::remove(At(paths::kOsRelease));
    }
    LogCapture logs;
    auto s = NewSystem("SN1", "t", 0, 0, 10);
    SystemInfo info = s->GetSystemInfo();
    EXPECT_EQ(info.Version, "");
    EXPECT_EQ(info.Version_Id, "");
    EXPECT_EQ(info.Build, "");
    // The uptime has a source of its own and is still correct when the release file is not.
    EXPECT_EQ(info.UpTime, 12345669u);
    EXPECT_EQ(s->GetSystemInfoAsMap()["version"], "");
    EXPECT_THAT(logs.Text(), HasSubstr("Unable to load version information"));
  }
}

TEST_F(SystemTest, MissingUptimeGivesZero) {
  fs::remove(At(paths::kProcUptime));
  LogCapture logs;
  // A missing uptime file gives 0 and a log line; the call itself still returns.
  EXPECT_EQ(NewSystem("SN1", "t", 0, 0, 10)->GetSystemInfo().UpTime, 0u);
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to read /proc/uptime"));
}

TEST_F(SystemTest, RebootReturnsOnceTheScriptHasStarted) {
  // The script waits on a pipe that the test opens only after Reboot returned, and then fails.
  const fs::path gate = root_ / "gate";
  // Opening a named pipe for reading blocks until a writer opens it. The script therefore cannot
  // finish before the test opens the other end, and a Reboot that waited for the script would hang
  // here.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Write(paths::kRebootScript, "#!/bin/sh\nread line < \"" + gate.string() + "\"\nexit 3\n", true);
  LogCapture logs;
  auto s = NewSystem("SN1", "t", 0, 0, 10);
  // Success means that the script was started; its later exit status 3 cannot change this result.
  ASSERT_TRUE(s->Reboot().has_value());
  EXPECT_THAT(logs.Text(), HasSubstr("Rebooting ... "));

  // Opening for writing blocks in turn until a reader is there, so getting past this line proves
  // that the script is running.
  int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);  // meets the running script
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
}

// Requests arriving together start one reboot; further requests while it is under way start
// nothing and succeed. Once the hold has passed a request may try again.
TEST_F(SystemTest, OneRebootAtATime) {
  const fs::path ran = root_ / "reboot.ran";
  // Each run appends one line, so the number of lines is the number of scripts started.
  Write(paths::kRebootScript, "#!/bin/sh\necho x >> \"" + ran.string() + "\"\n", true);
  const auto lines = [&] {
    // The file does not exist until the first script has written, which counts as zero lines.
    std::string text = fs::exists(ran) ? test::ReadText(ran) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  LogCapture logs;
  auto s = NewSystem("SN1", "t", 0, 0, 10);
  std::vector<std::thread> callers;
  // Shared by all the callers, hence atomic.
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      // 8 threads with 25 calls each make 200 requests. A refused one would add 1 to `failed`, but
      // requests during a running reboot must succeed too.
      for (int i = 0; i < 25; ++i) failed += !s->Reboot().has_value();
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failed, 0);
  // Reboot returns before the script has written, so the first line has to be awaited.
  EXPECT_TRUE(test::Eventually([&] { return lines() > 0; }, std::chrono::seconds(2)));
  // Any further script would have written by now.
  EXPECT_TRUE(test::Consistently([&] { return lines() == 1; }, std::chrono::milliseconds(300)));
  EXPECT_THAT(logs.Text(), HasSubstr("Reboot already in progress, not starting another"));

  // With a hold of 0 ms nothing blocks the second call, so both start a script. Together with the
  // line already there this makes 1 + 2 = 3.
  auto again = NewSystem("SN1", "t", 0, 0, 10, std::chrono::milliseconds(0));
  ASSERT_TRUE(again->Reboot().has_value());
  ASSERT_TRUE(again->Reboot().has_value());
  EXPECT_TRUE(test::Eventually([&] { return lines() >= 3; }, std::chrono::seconds(2)));
  EXPECT_EQ(lines(), 3);
}

TEST_F(SystemTest, RebootWithoutExecutableScriptFails) {
  auto s = NewSystem("SN1", "t", 0, 0, 10);
  const std::string script = At(paths::kRebootScript).string();

  // All three execute bits are removed because on Linux root may execute a file as long as any one
  // of them is set.
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  {
    // This capture ends with the block, so the message for the deleted script below must be logged
    // anew to be found.
    LogCapture logs;
    EXPECT_FALSE(s->Reboot().has_value());
    EXPECT_THAT(logs.Text(), HasSubstr("Unable to find " + script + ": "));
  }

  // A missing script is reported in the same way as one without execute permission.
  fs::remove(script);
  LogCapture logs;
  auto r = s->Reboot();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr(script));
  EXPECT_THAT(logs.Text(), HasSubstr("Unable to find " + script + ": "));
}

TEST_F(SystemTest, ResetCellStatsRunsTheUsageTool) {
  LogCapture logs;
  auto s = NewSystem("SN1", "t", 0, 0, 10);
  ASSERT_TRUE(s->ResetCellStats().has_value());
  std::string lines = logs.Text();
  EXPECT_THAT(lines, HasSubstr("Cell data usage was reset"));
  EXPECT_THAT(lines, HasSubstr("WSSCONN:Cell data usage was reset"));
  EXPECT_EQ(test::ReadText(At("/vtrl/bin/usageModify.calls")), "reset_periodusage\n");
}

TEST_F(SystemTest, ResetCellStatsFailureIsReturned) {
  Write(paths::kUsageModify, "#!/bin/sh\nexit 2\n", true);
  LogCapture logs;
  auto r = NewSystem("SN1", "t", 0, 0, 10)->ResetCellStats();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "exit status 2");
  std::string lines = logs.Text();
  EXPECT_THAT(lines, HasSubstr("Unable to clear cell data usage: exit status 2"));
  // The success message must not appear after a failure.
  EXPECT_THAT(lines, Not(HasSubstr("Cell data usage was reset")));
}

TEST_F(SystemTest, InterfaceStateGivesAnUnbufferedQueueAndStopsWithTheSystem) {
  platform::IoLoop loop;
  ASSERT_TRUE(loop.Start());
  // This system is destroyed at the end of the statement, which leaves only what the loop keeps
  // for itself. Without this first use those descriptors would be counted as leaked at the end.
  NewSystem("SN1", "t", 0, 0, 10)->InterfaceState(loop);  // the loop opens its own descriptors at first use
  const size_t fds = test::OpenFds().size();
  const auto threads = test::AgentThreads();
  auto s = NewSystem("SN1", "t", 0, 0, 10);
  util::Chan<bool> first = s->InterfaceState(loop);
  util::Chan<bool> second = s->InterfaceState(loop);
  // With capacity 0 a value is handed over only when a receiver takes it, so no outdated states
  // pile up.
  EXPECT_EQ(first.capacity(), 0u);
  EXPECT_FALSE(first == second);  // every call opens a further monitor with its own queue
  EXPECT_EQ(test::AgentThreads(), threads);  // the monitors run on the loop
  // Both queues are still held here, so the descriptors must be released by the end of the system
  // and not by the queues going away.
  s.reset();  // stops the monitors and closes their sockets
  EXPECT_EQ(test::OpenFds().size(), fds);
}

// ---- ifconfig and route ----

constexpr const char* kEthernetBlock =
    "eth0      Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E  \n"
    "          inet addr:192.168.1.1  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:482913 errors:3 dropped:12 overruns:0 frame:3\n"
    "          TX packets:391245 errors:1 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:91834721 (87.5 MiB)  TX bytes:40213377 (38.3 MiB)\n";

// What kEthernetBlock must parse to. The numbers are received packets and errors, sent packets and
// errors, then received and sent bytes; the dropped and overrun counts of the text do not appear.
const InterfaceData kEth0{"eth0",   true,   "00:1A:2B:3C:4D:5E", "192.168.1.1", "255.255.255.0", 482913, 3,
                          391245,   1,      91834721,            40213377};

struct IfconfigCase {
  std::string name;
  std::string output;
  std::map<std::string, InterfaceData> parsed;
  std::string log;  // expected in the log output ("" for none in particular)
};

class IfconfigTest : public ::testing::TestWithParam<IfconfigCase> {};

// The whole map is compared, so an interface that should have been skipped fails the test as well.
TEST_P(IfconfigTest, Parse) {
  const IfconfigCase& c = GetParam();
  LogCapture logs;
  EXPECT_EQ(parseInterfaces(c.output), c.parsed);
  EXPECT_THAT(logs.Text(), HasSubstr(c.log));
}

// Takes the data by value, changes the copy and returns it. A case can then state its one
// difference from kEth0, which stays as it is.
InterfaceData With(InterfaceData d, auto change) {
  change(d);
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, IfconfigTest,
    ::testing::Values(
        IfconfigCase{"TypicalEthernetBlock", std::string(kEthernetBlock) + "\n", {{"eth0", kEth0}},
                     "Parsed interface {\"name\":\"eth0\",\"up\":true"},
        IfconfigCase{"NotRunning",
                     std::string(kEthernetBlock).replace(std::string(kEthernetBlock).find("RUNNING "), 8, ""),
                     {{"eth0", With(kEth0, [](auto& d) { d.Up = false; })}},
                     ""},
        IfconfigCase{"WithoutInetAddrSkippedWithWarning",
                     "eth1      Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5F  \n"
                     "          BROADCAST MULTICAST  MTU:1500  Metric:1\n"
                     "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
                     "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
                     "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n" +
                         std::string(kEthernetBlock),
                     {{"eth0", kEth0}},
                     "Unable to parse Interface eth1\n"},
        IfconfigCase{"LoopbackSkipped",
                     "lo        Link encap:Local Loopback  \n"
                     "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
                     "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
                     "          RX packets:2204 errors:0 dropped:0 overruns:0 frame:0\n"
                     "          TX packets:2204 errors:0 dropped:0 overruns:0 carrier:0\n"
                     "          RX bytes:171330 (167.3 KiB)  TX bytes:171330 (167.3 KiB)\n\n",
                     {},
                     "Skipping interface lo "},
        IfconfigCase{"CounterWithDotIsZero",
                     std::string(kEthernetBlock).replace(std::string(kEthernetBlock).find("482913"), 6, "48.913"),
                     {{"eth0", With(kEth0, [](auto& d) { d.RxPackets = 0; })}},
                     ""},
        IfconfigCase{"CounterBeyondInt64IsZero",
                     std::string(kEthernetBlock)
                         .replace(std::string(kEthernetBlock).find("91834721"), 8, "99999999999999999999"),
                     {{"eth0", With(kEth0, [](auto& d) { d.RxBytes = 0; })}},
                     ""},
        IfconfigCase{"LaterBlockOfSameNameWins",
                     std::string(kEthernetBlock) + "\n" +
                         std::string(kEthernetBlock).replace(std::string(kEthernetBlock).find("192.168.1.1"), 11,
                                                             "10.0.0.1"),
                     {{"eth0", With(kEth0, [](auto& d) { d.IpAddress = "10.0.0.1"; })}},
                     ""},
        IfconfigCase{"NothingAtAll", "", {}, ""}),
    [](const auto& info) { return info.param.name; });

// The two heading lines come before the entries and must not be taken for routes.
constexpr const char* kRouteHead =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";

// A route table and the entries expected from it, keyed by destination; an empty `log` accepts any
// output.
struct RouteCase {
  std::string name;
  std::string output;
  std::map<std::string, RouteEntryData> parsed;
  std::string log;
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, Parse) {
  const RouteCase& c = GetParam();
  LogCapture logs;
  EXPECT_EQ(parseRoutes(c.output), c.parsed);
  EXPECT_THAT(logs.Text(), HasSubstr(c.log));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, RouteTest,
    ::testing::Values(
        RouteCase{"TypicalTable",
                  std::string(kRouteHead) +
                      "0.0.0.0         10.170.23.93    0.0.0.0         UG    0      0        0 wwan0\n"
                      "192.168.1.0     0.0.0.0         255.255.255.0   U     10     2        7 eth0\n",
                  {{"0.0.0.0", {"0.0.0.0", "10.170.23.93", "0.0.0.0", "UG", "0", "0", "0", "wwan0"}},
                   {"192.168.1.0", {"192.168.1.0", "0.0.0.0", "255.255.255.0", "U", "10", "2", "7", "eth0"}}},
                  "Skip route parse for empty route entry"},
        RouteCase{"TwoDefaultRoutesKeepTheLater",
                  std::string(kRouteHead) +
                      "0.0.0.0         192.168.1.254   0.0.0.0         UG    20     0        0 eth0\n"
                      "0.0.0.0         10.170.23.93    0.0.0.0         UG    10     0        0 wwan0\n",
                  {{"0.0.0.0", {"0.0.0.0", "10.170.23.93", "0.0.0.0", "UG", "10", "0", "0", "wwan0"}}},
                  ""},
        RouteCase{"HostRouteFlags",
                  std::string(kRouteHead) +
                      "10.64.64.64     0.0.0.0         255.255.255.255 UH    0      0        0 ppp0",
                  {{"10.64.64.64", {"10.64.64.64", "0.0.0.0", "255.255.255.255", "UH", "0", "0", "0", "ppp0"}}},
                  ""},
        RouteCase{"UnparsableLineSkippedWithWarning",
                  std::string(kRouteHead) + "default via 10.0.0.1\n",
                  {},
                  "Unable to parse route entry default via 10.0.0.1"},
        RouteCase{"SingleLineIsEmpty", "Kernel IP routing table\n", {}, ""},
        RouteCase{"HeadingsOnlyIsEmpty", kRouteHead, {}, ""}),
    [](const auto& info) { return info.param.name; });

using NetToolsTest = SimTree;

TEST_F(NetToolsTest, SimulatedDeviceTools) {
  auto interfaces = GetInterfaces();
  ASSERT_EQ(interfaces.size(), 2u);  // eth1 has no IPv4 address, lo is the loopback
  EXPECT_EQ(interfaces["eth0"], (InterfaceData{"eth0", true, "00:1A:2B:3C:4D:5E", "192.168.1.1", "255.255.255.0",
                                               482913, 3, 391245, 1, 91834721, 40213377}));
  EXPECT_EQ(interfaces["wwan0"].IpAddress, "10.170.23.94");

  auto routes = GetRoutes();
  // The count is checked first, because the subscripts below would quietly add an empty entry for
  // a missing key.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes["0.0.0.0"].Flags, "UG");
  EXPECT_EQ(routes["0.0.0.0"].Gateway, "10.170.23.93");
}

TEST_F(NetToolsTest, ToolsRunWithLangC) {
  Write(paths::kRoute, "#!/bin/sh\necho \"$LANG $*\" > \"$0.calls\"\n", true);
  {
    // Sets a German locale in the test process; the tool must still see "C", since translated
    // output would not match the words the parsers look for.
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    GetRoutes();
  }
  EXPECT_EQ(test::ReadText(At(std::string(paths::kRoute) + ".calls")), "C -n\n");
}

TEST_F(NetToolsTest, FallsBackToSearchPathAndFailsWithoutTool) {
  // With the device's ifconfig gone and PATH naming an empty directory, no copy on the test
  // machine can be picked up by accident.
  fs::remove(At(paths::kIfconfig));
  fs::create_directories(root_ / "path");
  ScopedEnv path("PATH", (root_ / "path").string());

  {
    LogCapture logs;
    // A tool that cannot be found gives an empty map and a log line, so the caller sees no
    // separate error.
    EXPECT_TRUE(GetInterfaces().empty());
    EXPECT_THAT(logs.Text(), HasSubstr("Failed to parse ifconfig: "));
  }

  // Found on the search path when the device has none (the shell's printf: PATH has no tools).
  Write("/path/ifconfig", "#!/bin/sh\nprintf '%s\\n' '" + std::string(kEthernetBlock) + "'\n", true);
  EXPECT_EQ(GetInterfaces(), (std::map<std::string, InterfaceData>{{"eth0", kEth0}}));

  // Here the tool exists but fails, and its exit status appears in the log.
  Write(paths::kRoute, "#!/bin/sh\nexit 1\n", true);
  {
    LogCapture logs;
    EXPECT_TRUE(GetRoutes().empty());
    EXPECT_THAT(logs.Text(), HasSubstr("Failed to parse route: exit status 1"));
  }
}

TEST(NetworkInterfaceTest, LoopbackHasFlagsButNoAddresses) {
  // Asks the machine that runs the test, not the simulated tree, so it relies on a loopback named
  // "lo" being there.
  auto lo = GetNetworkInterfaceByName("lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().text();
  EXPECT_EQ(lo->Name, "lo");
  EXPECT_TRUE(lo->Loopback);
  EXPECT_FALSE(lo->Broadcast);
  EXPECT_FALSE(lo->Pointtopoint);
  EXPECT_TRUE(lo->IpAddresses.empty());
  EXPECT_EQ(lo->MacAddress, "");

  EXPECT_FALSE(GetNetworkInterfaceByName("nosuchif0").has_value());
}

// ---- Link monitor ----

// One netlink message of the given type; for a link message the payload is a link header with
// the flags word, otherwise `payload_len` zero bytes.
std::vector<uint8_t> NetlinkMessage(uint16_t type, size_t payload_len, uint32_t link_flags = 0) {
  // The header takes 16 bytes and everything starts as zero, so a payload that is not filled in
  // below stays zero.
  std::vector<uint8_t> m(NLMSG_HDRLEN + payload_len, 0);
  nlmsghdr h{};
  // The length covers header and payload but not the padding that follows a message inside a
  // datagram.
  h.nlmsg_len = static_cast<uint32_t>(m.size());
  h.nlmsg_type = type;
  std::memcpy(m.data(), &h, sizeof h);
  // A payload shorter than a link header of 16 bytes gets none, which is how the table below
  // builds a link message that is too short.
  if (payload_len >= sizeof(ifinfomsg)) {
    ifinfomsg link{};
    link.ifi_flags = link_flags;
    std::memcpy(m.data() + NLMSG_HDRLEN, &link, sizeof link);
  }
  return m;
}

TEST(Netlink, DatagramSplitsIntoAlignedMessages) {
  auto first = NetlinkMessage(RTM_NEWLINK, 18);  // 34 bytes, padded to 36 in the datagram
  auto second = NetlinkMessage(NLMSG_DONE, 4);
  std::vector<uint8_t> datagram = first;
  // The next message must start at a multiple of 4, so two zero bytes are added to the 34.
  datagram.resize(NLMSG_ALIGN(first.size()), 0);
  datagram.insert(datagram.end(), second.begin(), second.end());

  auto messages = ParseNetlinkMessages(datagram);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 2u);
  // The padding does not belong to the message: the first one comes back with its 34 bytes.
  EXPECT_THAT((*messages)[0], ::testing::ElementsAreArray(first));
  EXPECT_THAT((*messages)[1], ::testing::ElementsAreArray(second));

  // The second message claims 16 + 4 = 20 bytes but only 18 are left. The whole datagram is then
  // refused, including the intact first message.
  datagram.resize(datagram.size() - 2);  // the last message is cut short
  EXPECT_FALSE(ParseNetlinkMessages(datagram).has_value());
}

// A message, whether it counts as a link change, and what it must log.
struct ClassifyCase {
  std::string name;
  std::vector<uint8_t> message;
  bool link_change;
  std::string log;  // "" when the message logs nothing
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, ByHeaderType) {
  const ClassifyCase& c = GetParam();
  LogCapture logs;
  EXPECT_EQ(checkMessage(c.message), c.link_change);
  std::string lines = logs.Text();
  // Unlike in the tables above, an empty `log` demands silence here; a plain substring check would
  // accept anything.
  if (c.log.empty()) {
    EXPECT_EQ(lines, "");
  } else {
    EXPECT_THAT(lines, HasSubstr(c.log));
  }
}

// The result says that a link changed, not that it is up: running and not running both give true.
// IFF_UP without IFF_RUNNING counts as not running. Neighbour messages and a link message with 8
// bytes of payload are ignored silently, whereas a removed link falls among the unknown types and
// is logged.
INSTANTIATE_TEST_SUITE_P(
    Messages, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"Done", NetlinkMessage(NLMSG_DONE, 4), false, "done Message received"},
        ClassifyCase{"NeighbourAdded", NetlinkMessage(RTM_NEWNEIGH, 12), false, ""},
        ClassifyCase{"NeighbourRemoved", NetlinkMessage(RTM_DELNEIGH, 12), false, ""},
        ClassifyCase{"LinkRunning", NetlinkMessage(RTM_NEWLINK, 16, IFF_UP | IFF_RUNNING), true,
                     "Interface state changed to running"},
        ClassifyCase{"LinkNotRunning", NetlinkMessage(RTM_NEWLINK, 16, IFF_UP), true,
                     "Interface state changed to NOT running"},
        ClassifyCase{"LinkTooShort", NetlinkMessage(RTM_NEWLINK, 8), false, ""},
        ClassifyCase{"LinkRemoved", NetlinkMessage(RTM_DELLINK, 16), false, "unknown header type"},
        ClassifyCase{"TrafficControl", NetlinkMessage(RTM_NEWQDISC, 20), false, "unknown header type"}),
    [](const auto& info) { return info.param.name; });

// Sets the flags of the loopback of the calling thread's network namespace.
void SetLoopbackUp(bool up) {
  // The socket sends nothing; it is merely the handle that the interface requests need, and it
  // belongs to the namespace of the calling thread.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  // The struct starts as zeros and at most IFNAMSIZ - 1 characters are copied, so the name is
  // always terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that only IFF_UP changes and the others are written back
  // as they were.
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
  if (up) {
    ifr.ifr_flags |= IFF_UP;
  } else {
    ifr.ifr_flags &= ~IFF_UP;
  }
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
  ::close(fd);
}

// The next link change, or nothing within a generous time.
std::optional<bool> NextChange(const util::Chan<bool>& changes) {
  util::RecvCase<bool> change(changes);
  // The result is the index of the ready case; anything but 0 means that the time ran out without
  // a change.
  if (util::SelectUntil(util::Clock::now() + std::chrono::seconds(10), change) != 0) return std::nullopt;
  return change.value;
}

TEST(LinkMonitorTest, ReportsLinkChangesInANetworkNamespace) {
  // Creating the namespace and setting interface flags need privileges, so an ordinary run skips
  // the test instead of failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace and sets its loopback down and up";

  // The namespace belongs to a thread of its own; the monitor's socket, opened there, stays in it.
  LogCapture logs;
  // The monitor logs every change it takes, before it hands the change over.
  const auto taken = [&] {
    // Counts the changes the monitor has taken so far. It reads the log because a change that
    // nobody has received cannot be seen through the queue.
    const std::string text = logs.Text();
    size_t n = 0;
    for (auto at = text.find("Interface state changed"); at != std::string::npos;
         at = text.find("Interface state changed", at + 1)) {
      ++n;
    }
    return n;
  };
  // An ASSERT in here leaves only this function, so the thread still ends normally and the join
  // below is reached.
  std::thread ns([&] {
    // Only the calling thread moves to the new namespace, whose loopback starts in the down state.
    // The loop is made after this step so that its thread inherits the namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    platform::IoLoop loop;
    ASSERT_TRUE(loop.Start());
    // Without a buffer, a change stays with the monitor until somebody receives it; the last two
    // parts of the test depend on this.
    util::Chan<bool> changes(0);
    auto monitor = LinkMonitor::Start(loop, changes);
    ASSERT_TRUE(monitor.has_value()) << monitor.error().text();

    SetLoopbackUp(true);
    EXPECT_EQ(NextChange(changes), std::optional<bool>(true));
    SetLoopbackUp(false);
    // Setting the loopback down delivers true as well, since the value reports a change and not
    // the state.
    EXPECT_EQ(NextChange(changes), std::optional<bool>(true));
    // Changes made while nobody reads wait for the consumer instead of being lost.
    size_t before = taken();
    SetLoopbackUp(true);
    // Waits until the monitor has really taken the change while no receiver is there; otherwise
    // the receive below might simply arrive in time.
    EXPECT_TRUE(test::Eventually([&] { return taken() > before; }));
    EXPECT_EQ(NextChange(changes), std::optional<bool>(true));
    // Nobody takes the next change: stopping must not wait for a receiver.
    before = taken();
    SetLoopbackUp(false);
    // The monitor must already hold the undelivered change when it is stopped, or the stop would
    // not meet the situation under test.
    EXPECT_TRUE(test::Eventually([&] { return taken() > before; }));
    // Stops the monitor while the loop is still running; a stop that waited for a receiver would
    // hang the test here.
    monitor->reset();
  });
  // Joined before the log is read for the last time, so both messages have been written by then.
  ns.join();
  std::string lines = logs.Text();
  EXPECT_THAT(lines, HasSubstr("Interface state changed to running"));
  EXPECT_THAT(lines, HasSubstr("Interface state changed to NOT running"));
}

}  // namespace
}  // namespace agent::sys
