// The agent info file: its start-up repair, reads, member updates and concurrent updates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "info/info_file.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "test_support.hpp"

namespace agent::info {
namespace {

// Runs InfoFile against a real file in a fresh temporary directory, covering start-up repair,
// reads, whole-file stores and member updates. The file does not exist until a test writes it or
// calls ApiInit or Store, so each test chooses its own starting state. The tests then compare the
// raw text, where layout matters, or the decoded record, where only the values do. The text below
// is matched byte for byte, with two-space indents and no newline at the end.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"Connection\": {\n"
    "    \"state\": \"disabled\"\n"
    "  },\n"
    "  \"Activation\": {\n"
    "    \"key\": \"\",\n"
    "    \"status\": \"NOT_ACTIVATED\"\n"
    "  },\n"
    "  \"RemoteCommands\": {\n"
    "    \"roCommandsEnabled\": \"false\",\n"
    "    \"rwCommandsEnabled\": \"false\"\n"
    "  },\n"
    "  \"TunnelState\": {\n"
    "    \"connectionName\": \"\",\n"
    "    \"tunnelAdminState\": \"enabled\",\n"
    "    \"tunnelOpState\": \"down\"\n"
    "  }\n"
    "}";

// The agent info file in a fresh temporary directory.
class InfoFileTest : public ::testing::Test {
 protected:
  std::string InfoPath() const { return file_.Path(); }
  // An unreadable file gives the marker text, so a comparison fails with a readable message and
  // does not throw.
  std::string InfoText() const { return platform::ReadFile(InfoPath(), SIZE_MAX).value_or("<missing>"); }
  // Drops the read error; a test that cares about the error calls Read itself.
  AgentFileInfo ReadInfo() const {
    AgentFileInfo info;
    (void)file_.Read(info);
    return info;
  }

  // Declared before file_, whose path is built from it: members are initialised in this order and
  // destroyed in reverse.
  test::TempDir root_{"infotest"};
  InfoFile file_{(root_ / "agentInfo.json").string()};
};

TEST_F(InfoFileTest, InitCreatesTheDefaultFile) {
  // The umask belongs to the whole process and trims the mode of new files. Pinning it makes the
  // 0644 expected below independent of the shell that runs the test.
  const mode_t old_mask = ::umask(022);
  file_.ApiInit();
  ::umask(old_mask);
  EXPECT_EQ(InfoText(), kDefaultFile);
  struct stat st;
  ASSERT_EQ(::stat(InfoPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadInfo(), DefaultInfo());

  // Rewrites replace the file whole and keep the mode the device gave it.
  ASSERT_EQ(::chmod(InfoPath().c_str(), 0640), 0);
  file_.UpdateConnectionInfo({{"state", "connected"}});
  ASSERT_EQ(::stat(InfoPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadInfo().Connection, (InfoMap{{"state", "connected"}}));
  // After the rewrite the directory may hold the info file alone, so a temporary file left behind
  // would show up here.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"agentInfo.json"});
}

// In the first case the lower-case "connection" is still taken as Connection and "Unknown" is
// dropped. The tunnel's "up" becomes "down" and its name is emptied, but the admin state
// "disabled" stays. In "broken member" the damage stays local: key "k2" survives while the number
// 7 and the string given for Connection are lost. Members left unset in `expected` must be absent
// after the repair.
TEST_F(InfoFileTest, InitRepairsTheFile) {
  struct Case {
    std::string_view name;
    std::string_view content;
    AgentFileInfo expected;
    bool kept = false;  // did not decode: kept as ".bad"
  } cases[] = {
      {"no tunnel survives a restart",
       R"({"connection":{"state":"connected"},"Unknown":1,"RemoteCommands":{"rwCommandsEnabled":"true"},)"
       R"("TunnelState":{"tunnelOpState":"up","connectionName":"vpn1","tunnelAdminState":"disabled"}})",
       {.Connection = InfoMap{{"state", "connected"}},
        .RemoteCommands = InfoMap{{"rwCommandsEnabled", "true"}},
        .TunnelState = InfoMap{{"tunnelOpState", "down"}, {"connectionName", ""}, {"tunnelAdminState", "disabled"}}}},
      {"empty maps become defaults", R"({"Activation":{"key":"k1"},"RemoteCommands":{},"TunnelState":{}})",
       {.Activation = InfoMap{{"key", "k1"}},
        .RemoteCommands = DefaultRemoteCommandsInfo(),
        .TunnelState = DefaultTunnelInfo()}},
      {"broken member", R"({"Connection":"up","Activation":{"key":"k2","status":7}})",
       {.Activation = InfoMap{{"key", "k2"}},
        .RemoteCommands = DefaultRemoteCommandsInfo(),
        .TunnelState = DefaultTunnelInfo()},
       true},
      {"broken file", "{\"Connection\":", {.RemoteCommands = DefaultRemoteCommandsInfo(), .TunnelState = DefaultTunnelInfo()},
       true},
  };
  for (const auto& c : cases) {
    // Clears the copy kept by the case before; otherwise the check for ".bad" would find that one.
    std::filesystem::remove(InfoPath() + ".bad");
    test::WriteText(InfoPath(), c.content);
    file_.ApiInit();
    EXPECT_EQ(ReadInfo(), c.expected) << c.name << "\n" << InfoText();
    // What did not decode is kept beside the repaired file.
    EXPECT_EQ(std::filesystem::exists(InfoPath() + ".bad"), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(test::ReadText(InfoPath() + ".bad"), c.content) << c.name;
    }
  }
}

// Covers a file that is not there and one that is valid JSON but has an array where a map of texts
// belongs.
TEST_F(InfoFileTest, ReadErrorsAreGivenBack) {
  AgentFileInfo info;
  auto missing = file_.Read(info);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + InfoPath() + ": no such file or directory");

  test::WriteText(InfoPath(), R"({"TunnelState":[]})");
  EXPECT_FALSE(file_.Read(info));
}

// Read up to its limit only, and only as a regular file: a device, a FIFO or a huge file in its
// place is refused at once, and the start-up repair replaces it with a sane file.
TEST_F(InfoFileTest, InfoFileThatCannotBeReadWholeIsRefused) {
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  {
    platform::UniqueFd huge(::open((root_ / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Extends the file to 1 GiB without writing data, so it is large in size but takes almost no
    // disk space.
    ASSERT_EQ(::ftruncate(huge.get(), off_t{1} << 30), 0);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "open " + InfoPath() + ": not a regular file"},
      {(root_ / "fifo").string(), "open " + InfoPath() + ": not a regular file"},
      {(root_ / "huge").string(), "read " + InfoPath() + ": file too large"},
  };
  for (const auto& [target, error] : cases) {
    std::filesystem::remove(InfoPath());
    // The link puts each target under the info file's own name, which is why the expected errors
    // name that path and not the target.
    std::filesystem::create_symlink(target, InfoPath());
    AgentFileInfo info;
    auto read = file_.Read(info);
    ASSERT_FALSE(read) << target;
    EXPECT_EQ(read.error().text(), error);
    file_.ApiInit();
    // symlink_status does not follow links, so this holds only if the link itself was replaced by
    // a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(InfoPath()))) << target;
    // Unlike a missing file, which gets the full defaults, a refused one is repaired to remote
    // commands and tunnel state only; Connection and Activation stay unset.
    EXPECT_EQ(ReadInfo(), (AgentFileInfo{.RemoteCommands = DefaultRemoteCommandsInfo(), .TunnelState = DefaultTunnelInfo()}))
        << target;
  }
}

TEST_F(InfoFileTest, UpdateChangesOnlyItsMember) {
  AgentFileInfo start = DefaultInfo();
  (*start.Activation)["key"] = "a<b&c>";
  ASSERT_TRUE(file_.Store(start));

  file_.UpdateConnectionInfo({{"state", "connected"}});
  AgentFileInfo expected = start;
  expected.Connection = InfoMap{{"state", "connected"}};
  // Comparing the text with EncodeFile also fixes the layout and the members that were not
  // updated.
  EXPECT_EQ(InfoText(), EncodeFile(expected));
  EXPECT_NE(InfoText().find(R"("key": "a\u003cb\u0026c\u003e")"), std::string::npos);

  // An update merges by key: "tunnelOpState" is replaced, "new" is added, and the other tunnel
  // keys keep their values.
  file_.UpdateTunnelInfo({{"tunnelOpState", "pending"}, {"new", "1"}});
  (*expected.TunnelState)["tunnelOpState"] = "pending";
  (*expected.TunnelState)["new"] = "1";
  EXPECT_EQ(ReadInfo(), expected);

  // An update whose read failed writes nothing: a torn or unreadable file is not replaced by a
  // file that has lost the members it could not read.
  for (const std::string_view text : {"{\"Connection\":", "[]"}) {
    // The first text is cut off in mid-object; the second is complete JSON, but an array where an
    // object is needed.
    test::WriteText(InfoPath(), text);
    file_.UpdateActivationInfo({{"status", "ACTIVATED"}});
    EXPECT_EQ(InfoText(), text);
  }
  std::filesystem::remove(InfoPath());
  // With no file there is nothing to merge into, and an update does not create one; of the calls
  // tested here, ApiInit and Store do that.
  file_.UpdateActivationInfo({{"status", "ACTIVATED"}});
  EXPECT_FALSE(std::filesystem::exists(InfoPath()));
}

// Six threads share three members, so threads 0 and 3 both update Connection, 1 and 4 Activation,
// 2 and 5 the tunnel state. Each thread has its own key, "t0" to "t5". If two read-change-write
// rounds overlapped, one thread's key would go missing or fall back to an older round.
TEST_F(InfoFileTest, ConcurrentUpdatesLoseNothing) {
  file_.ApiInit();
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int r = 0; r < kRounds; ++r) {
        const InfoMap change = {{"t" + std::to_string(t), std::to_string(r)}};
        switch (t % 3) {
          case 0: file_.UpdateConnectionInfo(change); break;
          case 1: file_.UpdateActivationInfo(change); break;
          default: file_.UpdateTunnelInfo(change); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const AgentFileInfo info = ReadInfo();
  for (int t = 0; t < kThreads; ++t) {
    const auto& member = t % 3 == 0 ? info.Connection : t % 3 == 1 ? info.Activation : info.TunnelState;
    ASSERT_TRUE(member);
    // Each thread writes its rounds in order, so its key must end at "24", the last of 25 rounds
    // counted from 0.
    EXPECT_EQ(member->at("t" + std::to_string(t)), std::to_string(kRounds - 1)) << t;
  }
}

}  // namespace
}  // namespace agent::info
