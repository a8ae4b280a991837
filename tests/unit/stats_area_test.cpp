// The shared statistics area, the radio crash count and the usage tool's output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stats/device_stats.hpp"
#include "test_support.hpp"

namespace agent::stats {
namespace {

// A 221-byte area with the given text at an offset, and little-endian numbers.
class Area {
 public:
  // Zero-filled, so whatever a test does not write reads as 0 or as empty text.
  Area() : b_(kSharedStatSize, 0) {}
  // Copies the bytes without a closing NUL and without a bounds check: offset plus length must
  // stay within the area. Returns the area so that calls can be chained.
  Area& Text(size_t offset, std::string_view text) {
    std::memcpy(b_.data() + offset, text.data(), text.size());
    return *this;
  }
  // Goes through uint32_t so that the shifts work on the plain bit pattern of a negative number:
  // -71 is 0xFFFFFFB9 and is stored as B9 FF FF FF.
  Area& I32(size_t offset, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (size_t i = 0; i < 4; ++i) b_[offset + i] = static_cast<uint8_t>(u >> (8 * i));
    return *this;
  }
  Area& U8(size_t offset, uint8_t v) {
    b_[offset] = v;
    return *this;
  }
  std::vector<uint8_t>& bytes() { return b_; }
  std::string str() const { return std::string(b_.begin(), b_.end()); }

 private:
  std::vector<uint8_t> b_;
};

TEST(StatsAreaTest, DecodesEveryFieldAtItsOffset) {
  Area a;
  // Eleven numbers at offsets 0 to 40, each with its own value, so a value tells its offset: 108
  // can only come from offset 32, 110 from offset 40.
  for (int i = 0; i < 11; ++i) a.I32(static_cast<size_t>(4 * i), 100 + i);
  a.Text(44, "FW-1.2").Text(68, "+15551234").Text(86, "356938035643809").Text(106, "carrierX").Text(126, "KTX-9");
  // Nonzero bytes between the text at 126 and the number at 148. If that text were read past byte
  // 145, TrimNul would keep them and the comparison with "KTX-9" would fail.
  a.U8(146, 0xAA).U8(147, 0xBB);
  a.I32(148, 3).I32(152, 4).I32(156, 112).I32(160, -1).I32(164, -71);
  a.Text(168, "LTE").Text(184, "Telvanet");
  // The last five bytes, 216 to 220, hold 1 to 5, so the first and the last status byte can be
  // told apart.
  for (int i = 0; i < 5; ++i) a.U8(static_cast<size_t>(216 + i), static_cast<uint8_t>(i + 1));

  auto s = parseShmData(a.bytes());
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->EncapStats.DroppedSerialMsgs, 100);
  EXPECT_EQ(s->EncapStats.DroppedIPMsgs, 108);
  EXPECT_EQ(s->NetworkStats.WanStatus, 109);
  EXPECT_EQ(s->NetworkStats.VpnStatus, 110);
  EXPECT_EQ(TrimNul(s->DeviceStats.RadioFwVer), "FW-1.2");
  EXPECT_EQ(TrimNul(s->DeviceStats.PhoneNo), "+15551234");
  EXPECT_EQ(TrimNul(s->DeviceStats.ImeiNo), "356938035643809");
  EXPECT_EQ(TrimNul(s->DeviceStats.FirmwareCarrier), "carrierX");
  EXPECT_EQ(TrimNul(s->DeviceStats.SerialNoKTX), "KTX-9");
  EXPECT_EQ(s->FirmwareStats.Major, 3);
  EXPECT_EQ(s->FirmwareStats.Build, 112);
  EXPECT_EQ(s->FirmwareStats.Type, -1);
  EXPECT_EQ(s->CellularStats.SignalLevel, -71);
  EXPECT_EQ(TrimNul(s->CellularStats.ConnType), "LTE");
  EXPECT_EQ(TrimNul(s->CellularStats.NetworkName), "Telvanet");
  EXPECT_EQ(s->SystemStats.ServSts, 1);
  EXPECT_EQ(s->SystemStats.SimSts, 5);
}

TEST(StatsAreaTest, TextFieldCases) {
  struct Case {
    const char* name;
    std::string field;  // the 20 bytes of the IMEI field
    std::string want;
  };
  // Fields with NULs inside are built with an explicit length, because a string made from a bare
  // literal would stop at the first NUL.
  const std::vector<Case> cases = {
      {"text then NULs", std::string("3569380356\0\0\0\0\0\0\0\0\0\0", 20), "3569380356"},
      {"leading and trailing NULs", std::string("\0\0abc\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20), "abc"},
      {"NUL inside stays", std::string("ab\0cd\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20), std::string("ab\0cd", 5)},
      {"full width, no NUL", "35693803564380912345", "35693803564380912345"},
      {"all NUL", std::string(20, '\0'), ""},
  };
  for (const auto& c : cases) {
    Area a;
    // The three fields touch: 68 + 18 = 86 and 86 + 20 = 106. With both neighbours filled to the
    // last byte, a field read one byte too wide would pick up a '9' or a 'C'.
    a.Text(86, c.field);
    a.Text(68, std::string(18, '9'));   // a full neighbour before
    a.Text(106, std::string(20, 'C'));  // and after: nothing runs over
    auto s = parseShmData(a.bytes());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(TrimNul(s->DeviceStats.ImeiNo), c.want) << c.name;
    EXPECT_EQ(TrimNul(s->DeviceStats.PhoneNo), std::string(18, '9')) << c.name;
    EXPECT_EQ(TrimNul(s->DeviceStats.FirmwareCarrier), std::string(20, 'C')) << c.name;
  }
}

class StatsAreaFileTest : public ::testing::Test {
 protected:
  // Creates the directory but not the area itself, so each test decides what, if anything, lies at
  // that path.
  StatsAreaFileTest() { std::filesystem::create_directories(root_ / "tmp"); }
  std::filesystem::path area() const { return root_ / "tmp/SerEncapStat"; }

  test::SimRoot root_{"stats"};
  test::LogCapture log_;
};

TEST_F(StatsAreaFileTest, FileCases) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    // An empty string also stands for a failed read: the loop then expects the entire record to be
    // zero, not just this field.
    std::string want_type;               // "networkType" of the result
    const char* logged;                  // an error line, or ""
  };
  Area full;
  full.Text(168, "LTE");
  Area longer = full;  // extra bytes after the record are ignored
  // A missing file is logged as a parse failure, not as an access failure, because the read
  // creates it empty and then finds too few bytes. That case has to stay last: the mode check
  // after the loop looks at the file it leaves behind.
  const std::vector<Case> cases = {
      {"whole record", full.str(), "LTE", ""},
      {"longer file", longer.str() + "xyz", "LTE", ""},
      {"one byte short", full.str().substr(0, kSharedStatSize - 1), "", "Could not parse data: "},
      {"empty file", std::string(), "", "Could not parse data: "},
      {"missing file", std::nullopt, "", "Could not parse data: "},
  };
  for (const auto& c : cases) {
    // Without this the missing-file case would find the file of the case before it.
    std::filesystem::remove(area());
    if (c.content) test::WriteText(area(), *c.content);
    // The log grows over all cases, so only the text added after this point belongs to the current
    // one.
    const auto before = log_.Text().size();
    const ZelSharedStat s = GetDeviceStats();
    EXPECT_EQ(TrimNul(s.CellularStats.ConnType), c.want_type) << c.name;
    if (c.want_type.empty()) {
      EXPECT_EQ(s, ZelSharedStat{}) << c.name;
    }
    const std::string logged = log_.Text().substr(before);
    if (*c.logged) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    } else {
      EXPECT_EQ(logged.find("Could not"), std::string::npos) << c.name << ": " << logged;
    }
    // The area is never written: a missing one is created empty, the others keep their bytes.
    ASSERT_TRUE(std::filesystem::exists(area())) << c.name;
    EXPECT_EQ(test::ReadText(area()), c.content.value_or("")) << c.name;
  }
  struct stat st{};
  ASSERT_EQ(::stat(area().c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 077 the expected mode is 0644 & ~077 = 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(StatsAreaFileTest, UnreachableAreaGivesTheZeroRecord) {
  // Unlike a missing file, which is created, a missing directory makes the open itself fail, and
  // this is logged with a different message.
  std::filesystem::remove_all(root_ / "tmp");  // the directory is gone: nothing can be created
  EXPECT_EQ(GetDeviceStats(), ZelSharedStat{});
  EXPECT_NE(log_.Text().find("Could not access file " + area().string() + ": open "), std::string::npos) << log_.Text();
}

// The producers rewrite the area by cutting it short and writing it again; reads that meet a short
// file give the zero record and never fault.
TEST_F(StatsAreaFileTest, AreaRewrittenWhileReadIsNeverFatal) {
  Area full;
  full.Text(168, "LTE");
  const std::string record = full.str();
  test::WriteText(area(), record);
  std::atomic<bool> stop = false;
  std::thread producer([&] {
    // Opened once and without truncation; the loop then changes the same file in place, so a
    // reader can meet it at length 0 between the two calls.
    platform::UniqueFd fd(::open(area().c_str(), O_RDWR | O_CLOEXEC));
    while (!stop) {
      if (::ftruncate(fd.get(), 0) != 0) return;
      if (::pwrite(fd.get(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) return;
    }
  });
  int whole = 0;
  int zero = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Makes at least 3000 reads, then goes on only while one of the two outcomes has not been seen,
  // until ten seconds after the start. This lets a scheduler that favours one thread still produce
  // both.
  for (int reads = 0; reads < 3000 || ((whole == 0 || zero == 0) && std::chrono::steady_clock::now() < until);
       ++reads) {
    const ZelSharedStat s = GetDeviceStats();
    // Each comparison adds 0 or 1. A record that is neither the whole one nor zero would be
    // counted in neither sum.
    whole += TrimNul(s.CellularStats.ConnType) == "LTE";
    zero += s == ZelSharedStat{};
  }
  // Has to come before the join, as the producer otherwise loops on and the join would not return.
  stop = true;
  producer.join();
  EXPECT_GT(whole, 0);
  EXPECT_GT(zero, 0);
}

// Something other than a regular file as the area: refused at once, whoever holds its other end.
TEST_F(StatsAreaFileTest, AreaThatIsNotARegularFileGivesTheZeroRecord) {
  // Nobody opens the other end of this FIFO. An ordinary blocking open for reading would wait for
  // a writer, so the test getting past the next call shows that the read does not hang.
  ASSERT_EQ(::mkfifo(area().c_str(), 0600), 0);
  EXPECT_EQ(GetDeviceStats(), ZelSharedStat{});
  EXPECT_NE(log_.Text().find("Could not access file " + area().string() + ": open " + area().string() +
                             ": not a regular file"),
            std::string::npos)
      << log_.Text();
  std::filesystem::remove(area());
  // The link leads to a character device whose data never ends, so reading to the end of the file
  // would not finish.
  std::filesystem::create_symlink("/dev/zero", area());
  EXPECT_EQ(GetDeviceStats(), ZelSharedStat{});
}

TEST(StatsCrashCountTest, Cases) {
  struct Case {
    const char* content;
    int64_t want;
    const char* error;  // "" when none
  };
  // The limit is inclusive: 4095 spaces and a digit make 4096 bytes and still parse, one more
  // space makes 4097 and is refused. Both strings are named variables because the cases keep only
  // pointers into them.
  const std::string longest = std::string(kMaxCrashCountFile - 1, ' ') + "7";
  const std::string too_long = std::string(kMaxCrashCountFile, ' ') + "7";
  // Blank content counts as 0 without an error. A word that is not a number is reported ahead of
  // there being too many numbers: "3 x" names the x, while "3\n4\n" gives just the plain message.
  const std::vector<Case> cases = {
      {"3\n", 3, ""},
      {longest.c_str(), 7, ""},
      {too_long.c_str(), 0, "Malformed stats file: 4097 bytes, more than 4096"},
      {"1 2 x", 0, "Malformed stats file: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"  42  ", 42, ""},
      {"", 0, ""},
      {" \n\t", 0, ""},
      {"3\n4\n", 0, "Malformed stats file"},
      {"x\n", 0, "Malformed stats file: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"3 x", 0, "Malformed stats file: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"-2", -2, ""},
      {"99999999999999999999", 0, "Malformed stats file: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = parseRadioCrashCount(c.content);
    if (*c.error) {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.content;
    }
  }
}

TEST(StatsCrashCountTest, FileReadingGivesZeroOnEveryFailure) {
  test::TempDir dir("crash");
  // A failure and a genuine count of 0 return the same value, so the log is what tells them apart.
  test::LogCapture log;
  EXPECT_EQ(getRadioCrashCount((dir / "missing").string()), 0);
  EXPECT_NE(log.Text().find("Unable to load file: " + (dir / "missing").string()), std::string::npos);
  test::WriteText(dir / "two", "3\n4\n");
  EXPECT_EQ(getRadioCrashCount((dir / "two").string()), 0);
  EXPECT_NE(log.Text().find("Malformed stats file"), std::string::npos);
  test::WriteText(dir / "one", "7\n");
  EXPECT_EQ(getRadioCrashCount((dir / "one").string()), 7);
  // Read up to its limit only: an endless device or a huge file in its place gives 0 at once.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  EXPECT_EQ(getRadioCrashCount((dir / "zero").string()), 0);
  // One byte over the limit. The log line expected for it is the one for loading, so the size is
  // refused before the content is parsed.
  test::WriteText(dir / "long", std::string(kMaxCrashCountFile, ' ') + "7");
  EXPECT_EQ(getRadioCrashCount((dir / "long").string()), 0);
  EXPECT_NE(log.Text().find("Unable to load file: " + (dir / "long").string()), std::string::npos);
}

TEST(StatsUsageTest, Cases) {
  // A fixed time handed to the parser, which makes the computed age exact.
  const int64_t now = 1'700'000'000;
  // The eighth line is a point in time rather than an amount: now - 100 comes out as a LinkTime of
  // 100.
  const std::string nine = "1\n2\n3\n4\n5\n6\n7\n" + std::to_string(now - 100) + "\n9";
  struct Case {
    const char* name;
    std::string output;
    std::optional<LinkDetails> want;
  };
  const LinkDetails full{1, 2, 3, 4, 5, 6, 7, 100, 9};
  // A line that is not a number zeroes its own field only; the other eight keep their values.
  LinkDetails bad_third = full;
  bad_third.CurrentUsage = 0;
  // Too few lines give no details at all, whereas a bad line among nine still gives a result. In
  // the last case "1\r" is such a bad line, so the first field is 0.
  const std::vector<Case> cases = {
      {"nine lines, no final newline", nine, full},
      {"nine lines each ended by a newline", nine + "\n", full},
      {"seven lines each ended by a newline", "1\n2\n3\n4\n5\n6\n7\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"a non-number", "1\n2\nabc\n4\n5\n6\n7\n" + std::to_string(now - 100) + "\n9\n", bad_third},
      {"extra lines ignored", nine + "\n10\n11\n", full},
      {"carriage returns are not numbers", "1\r\n2\n3\n4\n5\n6\n7\n" + std::to_string(now - 100) + "\n9\n",
       LinkDetails{0, 2, 3, 4, 5, 6, 7, 100, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLinkDetails(c.output, now), c.want) << c.name;
}

TEST(StatsUsageTest, CellDataTakesTheAreaAndTheDetails) {
  Area a;
  // The 32 letters run from 184 to 215, right up to the status bytes at 216, so the name has no
  // NUL to end it and must be cut by its width.
  a.I32(164, -80).Text(168, "LTE").Text(184, std::string(32, 'N'));
  auto stat = parseShmData(a.bytes());
  ASSERT_TRUE(stat.has_value());
  const CellData with = MakeCellData(*stat, LinkDetails{1, 2, 3, 4, 5, 6, 7, 100, 9});
  EXPECT_EQ(with.SignalLevel, -80);
  EXPECT_EQ(with.NetworkType, "LTE");
  EXPECT_EQ(with.NetworkName, std::string(32, 'N'));
  EXPECT_EQ(with.LinkTime, 100);
  EXPECT_EQ(with.SinceConnectedTX, 5);
  // Without details the usage fields stay 0, while those taken from the area are still filled in.
  const CellData without = MakeCellData(*stat, std::nullopt);
  EXPECT_EQ(without.NetworkType, "LTE");
  EXPECT_EQ(without.CurrentUsage, 0);
  EXPECT_EQ(without.LinkTime, 0);
}

TEST_F(StatsAreaFileTest, CellDataFromTheUsageTool) {
  std::filesystem::create_directories(root_ / "vtrl/bin");
  const auto tool = root_ / "vtrl/bin/usageModify";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The script prints its numbers only when its first argument is "read", so the values checked
  // below also prove how the tool is called.
  test::WriteText(tool, "#!/bin/sh\n[ \"$1\" = read ] || exit 1\nprintf '1\\n2\\n3\\n4\\n5\\n6\\n7\\n" +
                            std::to_string(now - 3600) + "\\n9\\n'\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const CellData c = GetCellData();
  EXPECT_EQ(c.CurrentUsage, 3);
  EXPECT_EQ(c.DisconnectCount, 9);
  // The clock runs on between writing the script and parsing its output, so the age is at least
  // 3600; the upper bound leaves a minute for a slow machine.
  EXPECT_GE(c.LinkTime, 3600);
  EXPECT_LE(c.LinkTime, 3660);

  // A tool that ends with a failure status is treated like missing details: usage is 0 and the
  // reason is logged.
  test::WriteText(tool, "#!/bin/sh\nexit 1\n");
  const CellData failed = GetCellData();
  EXPECT_EQ(failed.CurrentUsage, 0);
  EXPECT_NE(log_.Text().find("Unable to get the Link details"), std::string::npos);
}

}  // namespace
}  // namespace agent::stats
