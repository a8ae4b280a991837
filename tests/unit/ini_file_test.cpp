/*
 * Checks INI parsing, the watched reader that NewIniFile gives, and the opening of the settings
 * file with its defaults. The parser tests run tables of text, while the others save real files in
 * a temporary directory. A change to a watched file is noticed on the I/O loop, which reloads it
 * and runs the callbacks; these record what they read in a CallLog, on which the test thread
 * waits. Readers are shared by file name across calls, so the fixture resets them after each test,
 * before it stops the loop.
 */
#include "agent/ini_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/settings.hpp"
#include "platform/fd.hpp"
#include "test_support.hpp"

namespace agent::core {
namespace {

using namespace std::chrono_literals;

// A section that appears twice is merged: [a] ends up with k from its first part and j from its
// second. A repeated key keeps its last value. The first '=' splits the line, so "k = a=b" gives
// "a=b", and a ';' after a value belongs to the value. Names differ by case, and a leading UTF-8
// byte order mark is skipped. Keys before any section go under the empty name.
TEST(ParseIniTest, AcceptedText) {
  struct Case {
    std::string text;
    IniContent want;
  };
  const Case cases[] = {
      {"", {}},
      {"[Stats]\nStatsFrequency = 300", {{"Stats", {{"StatsFrequency", "300"}}}}},
      {"  [ Stats ]  \r\n\tkey\t=\tvalue with  blanks \r\n", {{"Stats", {{"key", "value with  blanks"}}}}},
      {"; comment\n# comment\n\n[a]\nk=v\n[b]\nk = w\n[a]\nj =\n",
       {{"a", {{"k", "v"}, {"j", ""}}}, {"b", {{"k", "w"}}}}},
      {"top = 1\n[S]\nk = a=b ; not a comment", {{"", {{"top", "1"}}}, {"S", {{"k", "a=b ; not a comment"}}}}},
      {"[S]\nk = 1\nk = 2", {{"S", {{"k", "2"}}}}},
      {"[S]\nK = upper\nk = lower\n[s]\n", {{"S", {{"K", "upper"}, {"k", "lower"}}}, {"s", {}}}},
      {"\xEF\xBB\xBF[S]\nk = v", {{"S", {{"k", "v"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseIni(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, c.want);
  }
}

TEST(ParseIniTest, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[Stats]\nStatsFrequency 300", "line 2: syntax error"},
      {"[Stats", "line 1: syntax error"},
      {"[]\nk = v", "line 1: syntax error"},
      {"[S]\n\n = v", "line 3: syntax error"},
      {"garbage", "line 1: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseIni(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

// Callback calls seen by the test, each recorded with the value the reader gave at that moment.
class CallLog {
 public:
  // Called from callbacks on the loop while the test thread waits, hence the lock and the wake-up.
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }

  // True when no call comes within the time.
  bool QuietFor(std::chrono::milliseconds time) {
    std::unique_lock lock(mu_);
    // Taken under the lock, so calls recorded earlier do not count; only an entry added during the
    // wait breaks the quiet.
    size_t seen = entries_.size();
    return !cv_.wait_for(lock, time, [&] { return entries_.size() != seen; });
  }

  // Waits (bounded) until there are n entries, then gives every entry.
  std::vector<std::string> WaitForCount(size_t n) {
    std::unique_lock lock(mu_);
    // A timeout is not reported here: the caller gets the entries so far, and its own comparison
    // fails and shows them.
    cv_.wait_for(lock, 10s, [&] { return entries_.size() >= n; });
    return entries_;
  }

  // Waits (bounded) until the last entry is `last`, then gives every entry.
  std::vector<std::string> WaitForLast(const std::string& last) {
    std::unique_lock lock(mu_);
    // Returns at once if the last entry already matches, so each step of a test needs a value that
    // differs from the step before.
    cv_.wait_for(lock, 10s, [&] { return !entries_.empty() && entries_.back() == last; });
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start()); }
  void TearDown() override {
    // Must come before the loop stops and calls_ is destroyed, because the callbacks run on the
    // loop and write to calls_.
    ResetIniFilesForTesting();
    loop_.Stop();
  }

  // Saves the file as an editor would: open with truncation, one write per part, close.
  static void Save(const std::string& path, std::initializer_list<std::string_view> parts) {
    // The descriptor closes when the function returns, and that close after writing is what makes
    // the watch reload. A failed ASSERT in here leaves only this helper, not the test that called
    // it.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    for (auto part : parts) {
      ASSERT_EQ(::write(fd.get(), part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
  }

  test::TempDir dir_{"ini_file_test"};
  const std::string path_ = (dir_ / "agent.ini").string();
  CallLog calls_;  // outlives the watch, which TearDown stops
  platform::IoLoop loop_;
};

TEST_F(IniFileTest, LoadFailuresNameTheFile) {
  auto missing = NewIniFile(path_, loop_);
  // A missing file and one that does not parse give the same error text, which names the path but
  // not the cause.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Unable to load the file " + path_);

  Save(path_, {"not ini"});
  auto bad = NewIniFile(path_, loop_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "Unable to load the file " + path_);

  // A failed reader is not kept: once the file is fixed the name loads.
  Save(path_, {"[S]\nk = v"});
  auto good = NewIniFile(path_, loop_);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->ReadKey("S", "k", "d"), "v");
}

TEST_F(IniFileTest, OneReaderPerFileName) {
  Save(path_, {"[S]\nk = v"});
  auto first = NewIniFile(path_, loop_);
  auto second = NewIniFile(path_, loop_);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->get(), second->get());

  ResetIniFilesForTesting();
  auto third = NewIniFile(path_, loop_);
  ASSERT_TRUE(third.has_value());
  // The old reader is still held by `first`, so the new one cannot have been given the same
  // address by chance.
  EXPECT_NE(first->get(), third->get());
}

TEST_F(IniFileTest, WatchAddsNoThreadAndResetLeavesNoDescriptor) {
  Save(path_, {"[S]\nk = v"});
  ASSERT_TRUE(NewIniFile(path_, loop_).has_value());  // the loop opens its own descriptors at first use
  ResetIniFilesForTesting();
  // The baseline is taken after one full open and reset, so descriptors that the loop keeps for
  // itself are already counted.
  const size_t fds = test::OpenFds().size();
  const auto threads = test::AgentThreads();
  ASSERT_TRUE(NewIniFile(path_, loop_).has_value());
  EXPECT_EQ(test::AgentThreads(), threads);  // the watch runs on the loop
  EXPECT_EQ(test::OpenFds().size(), fds + 1);    // its notifier
  ResetIniFilesForTesting();
  EXPECT_EQ(test::OpenFds().size(), fds);
  EXPECT_EQ(test::AgentThreads(), threads);
}

TEST_F(IniFileTest, ReadKeyGivesDefaultForMissingOrEmpty) {
  Save(path_, {"[Stats]\nStatsFrequency = 300\nEmpty =\n"});
  auto file = NewIniFile(path_, loop_);
  ASSERT_TRUE(file.has_value());
  const auto& ini = **file;
  EXPECT_EQ(ini.ReadKey("Stats", "StatsFrequency", "60"), "300");
  // A key that is present but empty counts as not set, so the caller's default is given.
  EXPECT_EQ(ini.ReadKey("Stats", "Empty", "60"), "60");
  EXPECT_EQ(ini.ReadKey("Stats", "Missing", "60"), "60");
  // Section names are matched by exact case, so "stats" does not find [Stats].
  EXPECT_EQ(ini.ReadKey("stats", "StatsFrequency", "60"), "60");
  EXPECT_EQ(ini.ReadKey("Other", "StatsFrequency", ""), "");
}

TEST_F(IniFileTest, WriteReloadsAndCallsCallbacksInOrder) {
  Save(path_, {"[S]\nk = A"});
  auto file = NewIniFile(path_, loop_);
  ASSERT_TRUE(file.has_value());
  auto ini = *file;
  // The callback reads the key itself, so the entry shows that the new content was in place before
  // the callbacks ran.
  ini->Register([this, ini] { calls_.Add("1:" + ini->ReadKey("S", "k", "-")); });
  ini->Register([this, ini] { calls_.Add("2:" + ini->ReadKey("S", "k", "-")); });

  // One save in two writes, with time between them for a reload to slip in if writes caused one.
  int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "[S]\n", 4), 4);
  // The file now holds a section without its key. A reload at this point would record "1:-", so
  // the quiet shows that a write without a close triggers nothing.
  EXPECT_TRUE(calls_.QuietFor(200ms));
  ASSERT_EQ(::write(fd, "k = B", 5), 5);
  ::close(fd);
  ASSERT_EQ(calls_.WaitForLast("2:B"), (std::vector<std::string>{"1:B", "2:B"}));

  // An attribute change is not a write; the next save shows that no reload came in between.
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  Save(path_, {"[S]\nk = C"});
  EXPECT_EQ(calls_.WaitForLast("2:C"), (std::vector<std::string>{"1:B", "2:B", "1:C", "2:C"}));
}

TEST_F(IniFileTest, FailedReloadKeepsContentAndStillCallsBack) {
  Save(path_, {"[S]\nk = A"});
  auto file = NewIniFile(path_, loop_);
  ASSERT_TRUE(file.has_value());
  auto ini = *file;
  ini->Register([this, ini] { calls_.Add(ini->ReadKey("S", "k", "-")); });

  // This line has no '=', so the reload fails and the reader keeps k = A. The callback still runs,
  // which is where the expected "A" comes from.
  Save(path_, {"broken"});
  EXPECT_EQ(calls_.WaitForLast("A"), std::vector<std::string>{"A"});
  Save(path_, {"[S]\nk = B"});
  EXPECT_EQ(calls_.WaitForLast("B"), (std::vector<std::string>{"A", "B"}));
}

TEST_F(IniFileTest, CallbackMayStopTheWatch) {
  Save(path_, {"[S]\nk = A"});
  auto file = NewIniFile(path_, loop_);
  ASSERT_TRUE(file.has_value());
  auto ini = *file;
  ini->Register([this, ini] {
    calls_.Add(ini->ReadKey("S", "k", "-"));
    // Called on the loop from within a callback, so StopWatch has to return without waiting for
    // that callback to end.
    ini->StopWatch();
  });
  // Two saves, most often read in one go: the first one's callback stops the watch, and the
  // events still in hand are dropped.
  Save(path_, {"[S]\nk = B"});
  Save(path_, {"[S]\nk = C"});
  // Only the number of calls is checked, not the value: the second save may already have changed
  // the file when the first reload reads it.
  EXPECT_EQ(calls_.WaitForCount(1).size(), 1u);
  EXPECT_TRUE(calls_.QuietFor(200ms));
}

// Adds a fixed umask to the reader fixture, so that the mode of a newly created settings file can
// be checked exactly.
class SettingsFileTest : public IniFileTest {
 protected:
  void SetUp() override {
    IniFileTest::SetUp();
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // The base teardown still has to run, since it resets the readers and stops the loop.
    IniFileTest::TearDown();
  }
  mode_t old_umask_ = 0;
};

TEST_F(SettingsFileTest, MissingFileIsCreatedWithDefaultContent) {
  auto file = OpenSettingsFile(path_, loop_);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(test::ReadText(path_), "[Stats]\nStatsFrequency = 300");
  // 7 bytes for "[Stats]", 1 for the newline and 20 for the setting make 28, with no newline at
  // the end.
  EXPECT_EQ(std::filesystem::file_size(path_), 28u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Under umask 022 a plain create asking for 0666 would end as 0644, so this holds only if the
  // mode is set apart from the create. The mask 07777 also takes in the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ((*file)->ReadKey("Stats", "StatsFrequency", ""), "300");
}

TEST_F(SettingsFileTest, FileThatDoesNotParseIsKeptBesideTheDefault) {
  // The fourth line has no '=', which makes the whole file fail to parse although the frequency
  // above it is valid.
  const std::string operators = "[Stats]\nStatsFrequency = 60\n[Vpn]\nAdminPassword hunter22\n";
  Save(path_, {operators});
  auto file = OpenSettingsFile(path_, loop_);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(test::ReadText(path_), kDefaultSettings);
  EXPECT_EQ(test::ReadText(path_ + ".bad"), operators);
  EXPECT_EQ((*file)->ReadKey("Stats", "StatsFrequency", ""), "300");
}

TEST_F(SettingsFileTest, FileThatCannotBeKeptIsLeftAlone) {
  const std::string operators = "[Stats]\nStatsFrequency 60\n";
  Save(path_, {operators});
  std::filesystem::create_directory(path_ + ".bad");  // nothing can be renamed over it
  auto file = OpenSettingsFile(path_, loop_);
  // With no way to keep the operator's text, opening fails and the default is not written over it.
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(test::ReadText(path_), operators);
}

// A settings file that cannot be read whole (larger than any settings file, or a FIFO, which
// must not hold start-up) is never replaced unread: start-up fails and the file stays.
TEST_F(SettingsFileTest, FileThatCannotBeReadIsLeftAlone) {
  // The first two lines are 28 bytes, so the file is 28 bytes over the limit. The run of ';' is a
  // comment line, which leaves size as the only reason to refuse it.
  const std::string large = "[Stats]\nStatsFrequency = 60\n" + std::string(kMaxIniFile, ';');
  Save(path_, {large});
  auto file = OpenSettingsFile(path_, loop_);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "FAILED to add and read INI file err: read " + path_ + ": file too large");
  EXPECT_EQ(test::ReadText(path_), large);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".bad"));

  // mkfifo fails if the name exists, so the large file has to go first.
  std::filesystem::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  file = OpenSettingsFile(path_, loop_);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "FAILED to add and read INI file err: open " + path_ + ": not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(path_));
}

TEST_F(SettingsFileTest, ValidFileIsKeptUntouched) {
  const std::string text = "; site settings\n[Stats]\nStatsFrequency = 60\n[Other]\nx = y\n";
  Save(path_, {text});
  // 0640 differs from the 0666 of a newly created file, so a rewrite or a mode change would show.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  auto file = OpenSettingsFile(path_, loop_);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(test::ReadText(path_), text);
  EXPECT_EQ(std::filesystem::status(path_).permissions(), static_cast<std::filesystem::perms>(0640));
  EXPECT_EQ((*file)->ReadKey("Stats", "StatsFrequency", ""), "60");
}

TEST_F(SettingsFileTest, UncreatableFileIsAnError) {
  // The parent directory does not exist and is not made, so the default file cannot be created
  // either, and the error is the reader's own load failure behind the usual prefix.
  const std::string path = (dir_ / "missing-dir" / "agent.ini").string();
  auto file = OpenSettingsFile(path, loop_);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "FAILED to add and read INI file err: Unable to load the file " + path);
}

}  // namespace
}  // namespace agent::core
