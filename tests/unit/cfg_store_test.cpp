/*
 * Tests the configuration store: parsing its text form, reading and writing it through the
 * device's command-line tool, and watching its files for changes. Each store test works on a copy
 * of a simulated device directory, with the copied tool or a small shell script in its place, so
 * exit statuses and arguments can be controlled. A read merges a public and a private file; a
 * write splits the entries again and sends them to the tool before saving. The watch runs on an
 * I/O loop which the fixture starts first and stops last, and its events are gathered by a
 * recorder on which the tests wait.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfg/config_file.hpp"
#include "test_support.hpp"

namespace agent::cfg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using test::ReadText;
using test::WriteText;

// The temporary stream is closed at the end of the statement, so the text has reached the file
// when the function returns.
void AppendFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }

const char* Name(FileEventType t) {
  switch (t) {
    case FileEventType::FileModified: return "Modified";
    case FileEventType::FileCreated: return "Created";
    case FileEventType::FileDeleted: return "Deleted";
    case FileEventType::FileRenamed: return "Renamed";
  }
  return "?";
}

// Collects handler calls from the watch thread.
class Recorder {
 public:
  // The tag is put before the event name, so one recorder can serve several handlers and still
  // show which of them was called.
  FileEventCallback Handler(std::string tag = "") {
    return [this, tag](FileEventType t) {
      std::lock_guard lock(mu_);
      calls_.push_back(tag + Name(t));
      times_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    };
  }
  // Waits until at least n calls were made (or the time is up) and returns all calls so far.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    // A time-out is not an error; the calls made so far are returned. Tests use this to show that
    // nothing more happens, by waiting for one call more than expected with a short time limit.
    cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
    return calls_;
  }
  // Throws if call i has not been made yet, so wait for it with WaitFor first.
  std::chrono::steady_clock::time_point TimeOf(size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }

 private:
  // Guards both vectors. They grow together under this lock, so times_[i] belongs to calls_[i].
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A simulated device root holding a copy of the configuration tool and its default store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sim = fs::path(AGENT_SOURCE_DIR) / "sim/vtrl";
    fs::create_directories(bin_dir());
    fs::create_directories(cfg_dir());
    // The files are copied so that a test may change, replace or delete them without touching the
    // source tree.
    fs::copy_file(sim / "bin/cfgModify", tool());
    fs::copy_file(sim / "cfg/agent.cfg", public_file());
    fs::copy_file(sim / "cfg/private.cfg", private_file());
    ASSERT_TRUE(loop_.Start());
  }
  void TearDown() override {
    // The store goes before the loop is stopped, because its watch runs on that loop.
    store_.reset();
    loop_.Stop();
  }

  fs::path bin_dir() const { return root_ / "vtrl/bin"; }
  fs::path cfg_dir() const { return root_ / "vtrl/cfg"; }
  fs::path tool() const { return bin_dir() / "cfgModify"; }
  fs::path public_file() const { return cfg_dir() / "agent.cfg"; }
  fs::path private_file() const { return cfg_dir() / "private.cfg"; }

  // Replaces the tool by a small shell script.
  void UseScript(const std::string& body) {
    fs::remove(tool());
    // The script sees the tool's command as $1 and the entries on standard input, which is what
    // the tests below use to fail or record single commands.
    WriteText(tool(), "#!/bin/sh\n" + body);
    fs::permissions(tool(), fs::perms::owner_all);
  }

  // Opens the store on the copied files and keeps it in the fixture. A second call replaces the
  // store, after which references from the first call are no longer valid.
  ConfigFile& Open(Options options = {}) {
    auto store = NewConfigFile(public_file().string(), loop_, options);
    EXPECT_TRUE(store.has_value()) << store.error().text();
    store_ = std::move(*store);
    return *store_;
  }

  test::SimRoot root_{"cfg_store_test"};
  platform::IoLoop loop_;  // the watch's; outlives the store
  std::unique_ptr<ConfigFile> store_;
};

// ---- Store text format ----

struct ParseCase {
  const char* text;
  ConfigMap want;
  const char* error;  // empty: success
  // Marks text of the private file, whose lines are replaced by asterisks in errors.
  bool private_text = false;
};

TEST(StoreText, ParsesLinesAndReportsTheFirstBadOne) {
  const ParseCase cases[] = {
      {"web/pass=a=b\n", {{"web", {{"pass", "a=b"}}}}, ""},
      {"  lan /ip = 10.0.0.1  \n", {{"lan ", {{"ip", "10.0.0.1"}}}}, ""},
      {"wan/route=10.0.0.0/8 via gw\r\n", {{"wan", {{"route", "10.0.0.0/8 via gw"}}}}, ""},
      {"a/k=1\n\na/k=2\nb/e=", {{"a", {{"k", "2"}}}, {"b", {{"e", ""}}}}, ""},
      {"", {}, ""},
      {"agent/cloudmanaged=true\n\ngarbage\n", {}, "Expected '/': failed to parse line 3: garbage"},
      {"a/k=1\n  lan/ipaddr  \n", {}, "Expected '=': Failed to parse line 2: lan/ipaddr"},
      {"key=a/b\n", {}, "Expected '=': Failed to parse line 1: key=a/b"},
      // A line of the private file is never quoted: it may hold the password.
      {"web/uname=admin\nweb/pass s3cr3t!\n", {}, "Expected '=': Failed to parse line 2: ******", true},
      {"hunter22\n", {}, "Expected '/': failed to parse line 1: ******", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseStoreText(c.text, c.private_text);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(StoreText, LinesUpTo64KiBIncludingTheLineEnd) {
  const std::string head = "a/k=";
  // With a limit of 65536 and the four characters of "a/k=", the value gets 65531, so the line is
  // 65535 bytes and its newline makes the limit exact. One more character below must fail.
  const std::string longest = head + std::string(kMaxLineLength - 1 - head.size(), 'x');
  auto ok = ParseStoreText("b/c=1\n" + longest + "\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ((*ok)["a"]["k"].size(), kMaxLineLength - 1 - head.size());

  auto too_long = ParseStoreText("b/c=1\n" + longest + "x\n");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_THAT(too_long.error().text(), HasSubstr("line 2"));
}

TEST(StoreText, PrivateEntries) {
  EXPECT_TRUE(IsPrivateEntry("web", "pass"));
  EXPECT_TRUE(IsPrivateEntry("web", "uname"));
  EXPECT_FALSE(IsPrivateEntry("web", "httpport"));
  // Joined without a separator, "we" and "b/pass" would spell "web/pass" too. Section and key must
  // therefore be compared separately.
  EXPECT_FALSE(IsPrivateEntry("we", "b/pass"));
  EXPECT_FALSE(IsPrivateEntry("agent", "pass"));
}

// ---- Construction ----

TEST_F(StoreTest, NewConfigFileNeedsBothFiles) {
  // The public file is still there, so the error has to name the private one. With both gone,
  // further below, the public file is named.
  fs::remove(private_file());
  auto no_private = NewConfigFile(public_file().string(), loop_);
  ASSERT_FALSE(no_private.has_value());
  EXPECT_EQ(no_private.error().text(), "Failed to read file " + private_file().string());

  fs::remove(public_file());
  test::LogCapture logs;
  auto neither = NewConfigFile(public_file().string(), loop_);
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().text(), "Failed to read file " + public_file().string());
  // Both faults are logged, not only the first.
  EXPECT_THAT(logs.Text(), HasSubstr("Unable to stat file " + public_file().string()));
  EXPECT_THAT(logs.Text(), HasSubstr("Unable to stat file " + private_file().string()));
}

TEST_F(StoreTest, CloudConnectFlagStartsFalse) {
  ConfigFile& store = Open();
  EXPECT_FALSE(store.IsCloudConnectEnabled());
  store.SetCloudConnectStatus(true);
  EXPECT_TRUE(store.IsCloudConnectEnabled());
}

// ---- Reading ----

TEST_F(StoreTest, ReadMergesPrivateOverPublic) {
  // The same entry is put in both files with different values, so the check on web/pass shows
  // which one wins.
  AppendFile(public_file(), "web/pass=public-value\n");
  WriteText(private_file(), "web/pass=secret\nweb/uname=admin\nvault/key=k1\n");
  auto got = Open().Read();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ((*got)["web"]["pass"], "secret");
  EXPECT_EQ((*got)["web"]["uname"], "admin");
  EXPECT_EQ((*got)["web"]["httpport"], "80");
  // The vault section exists only in the private file, so merging must add whole sections and not
  // just override known entries.
  EXPECT_EQ((*got)["vault"], (std::map<std::string, std::string>{{"key", "k1"}}));
  EXPECT_EQ((*got)["agent"]["cloudmanaged"], "true");
  EXPECT_EQ((*got)["agent"]["statsfrequency"], "300");
}

TEST_F(StoreTest, ReadFailures) {
  struct Case {
    const char* script;
    const char* error;
  };
  // The scripts tell the two reads apart by $1: dump for the public file and dumpprivate for the
  // private one. In the last case both reads print a clean line but only dump exits with 3, which
  // is enough to fail the whole read.
  const Case cases[] = {
      // A malformed line fails the whole read, even when the tool succeeds; a private line is
      // named by its number only.
      {"[ \"$1\" = dumpprivate ] && printf 'web/pass=x\\njunk\\n'; exit 0", "Expected '/': failed to parse line 2: ******"},
      // The parse error is reported rather than the exit status.
      {"printf 'a/b\\n'; exit 4", "Expected '=': Failed to parse line 1: a/b"},
      // A clean parse with a failing tool reports the exit status.
      {"printf 'a/b=1\\n'; [ \"$1\" = dump ] && exit 3; exit 0", "exit status 3"},
  };
  // One store serves all cases while the script under it is replaced, so each Read has to run the
  // tool again.
  ConfigFile& store = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    UseScript(c.script);
    auto got = store.Read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// ---- Writing ----

const ConfigMap kWritten = {
    {"agent", {{"cloudmanaged", "false"}}},
    {"web", {{"pass", " p=1/x "}, {"uname", "root"}, {"httpport", "8080"}}},
    {"lan", {{"ipaddr", "10.1.1.1"}}},
};

TEST_F(StoreTest, WriteSplitsPrivateEntriesAndSaves) {
  // Each invocation leaves its arguments and standard input behind.
  UseScript(
      "dir=$(dirname \"$0\")\n"
      "echo \"$*\" >> \"$dir/calls\"\n"
      "cat > \"$dir/$1.in\"\n"
      "[ \"$1\" = writetofile ] && printf 1\n"
      "exit 0\n");
  // The answer "1" printed for writetofile is part of the script because the save is expected to
  // succeed here.
  ASSERT_TRUE(Open().Write(kWritten).has_value());
  // Both sets come before the save, so one writetofile covers public and private entries together.
  EXPECT_EQ(ReadText(bin_dir() / "calls"), "setmany\nsetmanyprivate\nwritetofile\n");
  // The lines follow the sorted order of the map. The web section is split: httpport stays here
  // while pass and uname go to the private command.
  EXPECT_EQ(ReadText(bin_dir() / "setmany.in"), "agent/cloudmanaged=false\nlan/ipaddr=10.1.1.1\nweb/httpport=8080\n");
  // Written as given: nothing trimmed or escaped.
  EXPECT_EQ(ReadText(bin_dir() / "setmanyprivate.in"), "web/pass= p=1/x \nweb/uname=root\n");
}

TEST_F(StoreTest, WriteReturnsTheFirstToolFailureAfterBothRan) {
  UseScript(
      "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
      "cat > /dev/null\n"
      "[ \"$1\" = setmany ] && exit 3\n"
      "[ \"$1\" = setmanyprivate ] && exit 5\n"
      "exit 0\n");
  auto done = Open().Write(kWritten);
  ASSERT_FALSE(done.has_value());
  // Both set commands fail, with 3 and 5, and the earlier status is the one reported.
  EXPECT_EQ(done.error().text(), "exit status 3");
  // The second command runs in spite of the first failure, but nothing is saved once either has
  // failed.
  EXPECT_EQ(ReadText(bin_dir() / "calls"), "setmany\nsetmanyprivate\n");

  // Now the sets succeed and only the save fails, which must be reported as well.
  UseScript("cat > /dev/null; [ \"$1\" = writetofile ] && exit 7; exit 0\n");
  done = store_->Write(kWritten);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "exit status 7");
}

TEST_F(StoreTest, WriteThroughTheDeviceToolRoundTrips) {
  ConfigFile& store = Open();
  ASSERT_TRUE(store.Write(kWritten).has_value());

  const std::string pub = ReadText(public_file());
  const std::string priv = ReadText(private_file());
  EXPECT_THAT(pub, HasSubstr("agent/cloudmanaged=false\n"));
  EXPECT_THAT(pub, HasSubstr("web/httpport=8080\n"));
  EXPECT_THAT(pub, Not(HasSubstr("web/pass")));
  EXPECT_THAT(pub, Not(HasSubstr("web/uname")));
  // The file keeps the spaces around the password as they were written. Reading trims them, which
  // is why the value comes back as "p=1/x" below.
  EXPECT_EQ(priv, "web/uname=root\nweb/pass= p=1/x \n");
  EXPECT_EQ(ReadText(cfg_dir() / "cfgModify.calls"), "setmany\nsetmanyprivate\nwritetofile\n");

  auto got = store.Read();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ((*got)["web"]["pass"], "p=1/x");
  EXPECT_EQ((*got)["web"]["uname"], "root");
  EXPECT_EQ((*got)["lan"]["ipaddr"], "10.1.1.1");
  EXPECT_EQ((*got)["lan"]["netmask"], "255.255.255.0");  // untouched entries stay
}

TEST_F(StoreTest, WriteLogsACountAndNoPrivateValue) {
  test::LogCapture logs;
  UseScript("cat > /dev/null; exit 0\n");
  ASSERT_TRUE(Open().Write(kWritten).has_value());

  const std::string logged = logs.Text();
  EXPECT_THAT(logged, HasSubstr("Generating data from map (size=3)"));
  // The map has three sections and five entries: one for agent, three for web and one for lan.
  EXPECT_THAT(logged, HasSubstr("Generated 5 store lines"));
  EXPECT_THAT(logged, Not(HasSubstr("httpport")));  // the store is not logged line by line
  EXPECT_THAT(logged, Not(HasSubstr("p=1/x")));
  EXPECT_THAT(logged, Not(HasSubstr("root")));
}

// A map that would not come back through Read as it went in is refused whole, before the tool
// runs: a line break would add entries nobody asked for ("agent/cloudmanaged=false"), a key with
// "=" would come back split, and a store past the read limit could never be read again.
TEST_F(StoreTest, WriteRefusesWhatWouldNotComeBackAsItWentIn) {
  // The value alone is 65536 bytes. With the 12 characters of "ntp/server1=" it makes the 65548
  // named in the expected error.
  const std::string long_value(kMaxLineLength, 'v');
  const std::string big_value(kMaxLineLength - 100, 'b');
  ConfigMap too_big;
  // Each line stays below the line limit, so only the total can be at fault. With values of 65436
  // bytes and a limit of 1048576 the loop adds 17 entries, 1112412 bytes of values.
  for (size_t i = 0; i * big_value.size() <= kMaxStoreText; ++i) too_big["big"][fmt::format("k{}", i)] = big_value;
  const struct {
    const char* name;
    ConfigMap data;
    std::string error;
  } cases[] = {
      {"line feed in a value", {{"ntp", {{"server1", "x\nagent/cloudmanaged=false"}}}},
       R"(Invalid data: the value of "ntp/server1" holds a line break, a carriage return or a NUL)"},
      {"carriage return in a value", {{"ntp", {{"server1", "x\ry"}}}},
       R"(Invalid data: the value of "ntp/server1" holds a line break, a carriage return or a NUL)"},
      {"NUL in a value", {{"ntp", {{"server1", std::string("x\0y", 3)}}}},
       R"(Invalid data: the value of "ntp/server1" holds a line break, a carriage return or a NUL)"},
      {"line feed in a key", {{"ntp", {{"a\nweb/pass", "x"}}}},
       R"(Invalid data: the name "ntp/a\nweb/pass" holds a line break, a carriage return or a NUL)"},
      {"\"=\" in a key", {{"lan", {{"a=b", "c"}}}}, R"(Invalid data: the key of "lan/a=b" holds "=")"},
      {"\"/\" in a section", {{"a/b", {{"c", "d"}}}}, R"(Invalid data: the section of "a/b/c" holds "/")"},
      {"line past the read limit", {{"ntp", {{"server1", long_value}}}},
       R"(Invalid data: the entry "ntp/server1" makes a line of 65548 bytes; the store reads lines of less than 65536 bytes)"},
      {"store past the read limit", too_big, "*"},
  };
  ConfigFile& store = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = store.Write(c.data);
    ASSERT_FALSE(written.has_value());
    // The star marks the case for which only a part of the error text is compared.
    if (c.error == "*") {
      EXPECT_THAT(written.error().text(), HasSubstr("the agent reads back at most 1048576"));
    } else {
      EXPECT_EQ(written.error().text(), c.error);
    }
  }
  // The device tool notes its commands in this file, so its absence shows that the data was
  // refused before any command was run.
  EXPECT_FALSE(fs::exists(cfg_dir() / "cfgModify.calls")) << "the tool ran";

  // Right at the limits the entry goes in and comes back.
  const std::string longest(kMaxLineLength - 1 - std::string_view("ntp/server1=").size(), 'w');
  ASSERT_TRUE(store.Write({{"ntp", {{"server1", longest}}}}).has_value());
  auto back = store.Read();
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ((*back)["ntp"]["server1"], longest);
}

// ---- Watching ----

constexpr auto kQuiet = 300ms;

class WatchTest : public StoreTest {
 protected:
  // The handler is added before the watch starts, so no event can be dispatched without being
  // recorded.
  ConfigFile& Watch(Recorder& rec) {
    ConfigFile& store = Open({.quiet_period = kQuiet});
    store.AddEventHandler(rec.Handler());
    store.StartWatch();
    return store;
  }
};

TEST_F(WatchTest, EventsWithinTheQuietPeriodGiveOneDispatch) {
  Recorder rec;
  Watch(rec);
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // Waits 120 ms, less than the quiet period of 300 ms, and checks that the events so far have
      // not been dispatched.
      EXPECT_THAT(rec.WaitFor(1, kQuiet * 2 / 5), IsEmpty());  // still within the quiet period
    }
    last = std::chrono::steady_clock::now();
    AppendFile(i == 1 ? private_file() : public_file(), "x/y=1\n");
  }
  EXPECT_THAT(rec.WaitFor(1), ElementsAre("Modified"));
  // Measured from the last write and not the first: each event has to start the quiet period anew.
  EXPECT_GE(rec.TimeOf(0) - last, kQuiet);
  // Three writes to two files give one call, and no second one follows within twice the quiet
  // period.
  EXPECT_THAT(rec.WaitFor(2, kQuiet * 2), ElementsAre("Modified"));
}

TEST_F(WatchTest, OtherFilesInTheDirectoryAreIgnored) {
  Recorder rec;
  Watch(rec);
  // Were the new file counted, a creation would be dispatched as well.
  WriteText(cfg_dir() / "other.cfg", "a/b=c\n");
  // A change of permissions on a watched file counts as a modification. It gives the test a call
  // to wait for, so silence about other.cfg is not mistaken for a watch that does not work.
  fs::permissions(private_file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(rec.WaitFor(1), ElementsAre("Modified"));
  EXPECT_THAT(rec.WaitFor(2, kQuiet * 2), ElementsAre("Modified"));
}

TEST_F(WatchTest, ReplacingThePublicFileIsAModificationAndACreation) {
  Recorder rec;
  Watch(rec);
  // The temporary name is not watched; only the rename onto agent.cfg counts.
  WriteText(cfg_dir() / "agent.cfg.new", "agent/cloudmanaged=false\n");
  fs::rename(cfg_dir() / "agent.cfg.new", public_file());
  EXPECT_THAT(rec.WaitFor(2), ElementsAre("Modified", "Created"));
}

TEST_F(WatchTest, KindsAreDispatchedInOrderToEveryHandlerInTurn) {
  Recorder rec;
  ConfigFile& store = Open({.quiet_period = kQuiet});
  store.AddEventHandler(rec.Handler("a:"));
  store.AddEventHandler(rec.Handler("b:"));
  store.StartWatch();
  // The events happen as a rename, a deletion and a creation, but are dispatched in the fixed
  // order Modified, Created, Deleted, Renamed. For each kind the handlers run in the order they
  // were added, which makes 4 * 2 = 8 calls.
  fs::rename(private_file(), cfg_dir() / "private.old");
  fs::remove(public_file());
  WriteText(public_file(), "agent/cloudmanaged=true\n");
  EXPECT_THAT(rec.WaitFor(8), ElementsAre("a:Modified", "b:Modified", "a:Created", "b:Created", "a:Deleted",
                                          "b:Deleted", "a:Renamed", "b:Renamed"));
}

TEST_F(WatchTest, SavingThroughTheStoreIsOneModification) {
  Recorder rec;
  ConfigFile& store = Watch(rec);
  // Saving touches both files through several tool commands, yet all of it falls into one quiet
  // period.
  ASSERT_TRUE(store.Write(kWritten).has_value());
  EXPECT_THAT(rec.WaitFor(1), ElementsAre("Modified"));
  EXPECT_THAT(rec.WaitFor(2, kQuiet * 2), ElementsAre("Modified"));
}

TEST_F(WatchTest, StoppedWatchSeesNothingAndCanBeRestarted) {
  Recorder rec;
  ConfigFile& store = Open({.quiet_period = kQuiet});
  store.AddEventHandler(rec.Handler());
  store.StartWatch();  // the loop opens its own descriptors (epoll, timers) at first use
  store.StopWatch();
  const size_t fds = test::OpenFds().size();
  const auto threads = test::AgentThreads();
  store.StartWatch();
  EXPECT_EQ(test::AgentThreads(), threads);  // the watch runs on the loop
  store.StopWatch();
  store.StopWatch();  // stopping twice is harmless
  // Equal counts show that stopping closes the descriptors the watch had opened.
  EXPECT_EQ(test::OpenFds().size(), fds);

  // Changes while stopped would be dispatched as a rename and a creation.
  fs::rename(public_file(), cfg_dir() / "agent.old");
  fs::rename(cfg_dir() / "agent.old", public_file());
  store.StartWatch();
  store.StartWatch();  // already watching: nothing more
  AppendFile(private_file(), "x/y=1\n");
  EXPECT_THAT(rec.WaitFor(1), ElementsAre("Modified"));
  EXPECT_THAT(rec.WaitFor(2, kQuiet * 2), ElementsAre("Modified"));
  store.StopWatch();
  EXPECT_EQ(test::OpenFds().size(), fds);
}

TEST_F(WatchTest, StopDoesNotWaitForThePendingDispatch) {
  Recorder rec;
  // The long quiet period keeps the dispatch pending during the whole test. A stop that waited for
  // it would take ten seconds and miss the limit of one.
  ConfigFile& store = Open({.quiet_period = 10s});
  store.AddEventHandler(rec.Handler());
  store.StartWatch();
  AppendFile(public_file(), "x/y=1\n");
  EXPECT_THAT(rec.WaitFor(1, 50ms), IsEmpty());  // the watch takes the event and waits for quiet
  const auto start = std::chrono::steady_clock::now();
  store.StopWatch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_THAT(rec.WaitFor(1, 0ms), IsEmpty());
}

TEST_F(WatchTest, HandlersMayBlockAndStopOrRestartTheWatch) {
  Recorder rec;
  ConfigFile& store = Open({.quiet_period = 50ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first handler acts by call number: call 1 blocks, call 2 stops the watch and call 3 starts
  // it although it is already running.
  std::atomic<int> calls{0};
  store.AddEventHandler([&](FileEventType) {
    ++calls;
    if (calls == 1) {
      released.wait();  // a slow handler: the watch goes on meanwhile
    } else if (calls == 2) {
      store.StopWatch();  // from inside the handler: must not wait for itself
    } else if (calls == 3) {
      store.StartWatch();
    }
  });
  // Added second, so an event is recorded only after the blocking handler has returned for it.
  store.AddEventHandler(rec.Handler());
  store.StartWatch();

  AppendFile(public_file(), "x/y=1\n");
  ASSERT_TRUE(test::Eventually([&] { return calls == 1; }));  // the first dispatch is blocked in the handler
  fs::rename(private_file(), cfg_dir() / "private.old");  // recorded meanwhile
  // The rename must not be dispatched while a handler is still busy, so the count stays at 1
  // although the quiet period of 50 ms has long passed.
  EXPECT_TRUE(test::Consistently([&] { return calls == 1; }, 200ms));
  release.set_value();
  // The blocked Modified, then the rename recorded while blocked: the first stops the watch.
  EXPECT_THAT(rec.WaitFor(2), ElementsAre("Modified", "Renamed"));
  fs::rename(cfg_dir() / "private.old", private_file());  // not watched
  EXPECT_THAT(rec.WaitFor(3, 200ms), ElementsAre("Modified", "Renamed"));
  store.StartWatch();
  AppendFile(public_file(), "x/y=2\n");
  // The third entry comes from the append after the restart. The move back made while the watch
  // was stopped leaves no trace.
  EXPECT_THAT(rec.WaitFor(3), ElementsAre("Modified", "Renamed", "Modified"));
}

}  // namespace
}  // namespace agent::cfg
