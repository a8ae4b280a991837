// NMEA sentence handling, the field readers, the distance test and the line splitting.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gps/nmea.hpp"
#include "gps/service.hpp"

namespace agent::gps {
namespace {

// Checks the steps from raw GPS bytes to a written position, each on its own. LineSplitter cuts
// the incoming chunks into lines, handleSentence turns a line into a fix, a time or a date, and
// Updater gathers these into a State and decides when to hand it to its callback. The field
// readers and the distance test behind these steps are also called directly. Updater keeps state
// between calls, so the order of the calls in its test matters.
constexpr const char* kGGA = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";

// A GGA line with the given fields replaced (1-based positions after the type).
std::string GGAWith(std::initializer_list<std::pair<size_t, std::string>> changes) {
  // The type sits at index 0, so the positions in `changes` are the field numbers of the sentence.
  // The highest one is 14.
  std::vector<std::string> f = {"GPGGA", "123519", "4807.038", "N", "01131.000", "E", "1", "08", "0.9",
                                "545.4", "M", "46.9", "M", "", ""};
  for (auto& [pos, value] : changes) f[pos] = value;
  std::string line = "$";
  for (size_t i = 0; i < f.size(); ++i) line += (i ? "," : "") + f[i];
  // The checksum is fixed at 00 whatever the fields hold, so these lines rely on the checksum not
  // being compared.
  return line + "*00";
}

TEST(GpsSentenceTest, Cases) {
  // A case with only a line expects success with nothing used. That differs from an error, which
  // is expected with its exact text.
  struct Case {
    std::string line;
    // Expected: an error text, or nothing used, or these values.
    const char* error = nullptr;
    std::optional<Fix> fix;
    std::optional<Time> time;
    std::optional<Date> date;
  };
  // NMEA packs degrees and minutes together: 4807.038 is 48 degrees and 7.038 minutes, so 48 +
  // 7.038 / 60 = 48.1173.
  const Fix munich{48 + 7.038 / 60, 11 + 31.0 / 60};
  // An unused GGA sentence gives no time either, although its time field is good. An HDOP of 15.0
  // still counts and 15.1 does not. RMC gives time and date but no fix, even when it holds
  // coordinates. The two-digit year is added to 2000, so 94 becomes 2094.
  const std::vector<Case> cases = {
      {kGGA, nullptr, munich, Time{12, 35, 19}},
      {std::string(kGGA) + "\r", nullptr, munich, Time{12, 35, 19}},                 // CR goes with the checksum
      {"$GPGGA,123519,4807.038,N,01131.000,W,1,08,0.9,545.4,M,46.9,M,,*FF", nullptr,  // wrong checksum: used
       Fix{munich.Latitude, -munich.Longitude}, Time{12, 35, 19}},
      {GGAWith({{3, "S"}, {5, "W"}}), nullptr, Fix{-munich.Latitude, -munich.Longitude}, Time{12, 35, 19}},
      {GGAWith({{6, "0"}})},                                   // no fix
      {GGAWith({{6, "6"}})},                                   // a fix kind that is not used
      {GGAWith({{6, "2"}}), nullptr, munich, Time{12, 35, 19}},  // differential
      {GGAWith({{8, "15.1"}})},                                // too imprecise
      {GGAWith({{8, "15.0"}}), nullptr, munich, Time{12, 35, 19}},
      {GGAWith({{1, "123519.55"}}), nullptr, munich, Time{12, 35, 19}},  // fractions ignored
      {GGAWith({{6, ""}}), "unable to parse GGA sentence: unable to parse fix quality: strconv.Atoi: parsing \"\": invalid syntax"},
      {GGAWith({{8, "x"}}), "unable to parse GGA sentence: unable to parse HDOP: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {GGAWith({{3, "Q"}}), "unable to parse GGA sentence: unable to parse north/south: Q"},
      {GGAWith({{5, ""}}), "unable to parse GGA sentence: unable to parse east/west: "},
      {GGAWith({{2, "4"}}), "unable to parse GGA sentence: unable to parse latitude: no parse"},
      {GGAWith({{4, "01"}}), "unable to parse GGA sentence: unable to parse longitude: no parse"},
      {GGAWith({{2, "48x7.0"}}), "unable to parse GGA sentence: unable to parse latitude: strconv.ParseFloat: parsing \"x7.0\": invalid syntax"},
      {GGAWith({{2, "48nan"}}), "unable to parse GGA sentence: unable to parse latitude: strconv.ParseFloat: parsing \"nan\": invalid syntax"},
      {GGAWith({{1, ""}}), "unable to parse GGA sentence: unable to parse time: no parse"},
      {GGAWith({{1, "12a519"}}), "unable to parse GGA sentence: unable to parse time: strconv.Atoi: parsing \"a5\": invalid syntax"},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9",
       nullptr, munich, Time{12, 35, 19}},  // fields after HDOP are not needed
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08",
       "unable to parse GGA sentence: unable to parse HDOP: out of bounds"},
      {"$GPGGA,123519,4807.038", "unable to parse GGA sentence: unable to parse fix quality: out of bounds"},
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", nullptr, std::nullopt,
       Time{12, 35, 19}, Date{2094, 3, 23}},
      {"$GPRMC,123519,V,,,,,,,230394,,*6A"},  // void: ignored silently
      {"$GPRMC,123519,X,,,,,,,230394,,*6A", "unable to parse RMC sentence: unknown status: X"},
      {"$GPRMC,123519", "unable to parse RMC sentence: unable to parse status: out of bounds"},
      {"$GPRMC,123519,A,,,,,,,2303", "unable to parse RMC sentence: unable to parse date: no parse"},
      {"$GPRMC,123519,A,,,,,,", "unable to parse RMC sentence: unable to parse date: out of bounds"},
      {"$GPRMC,1235,A,,,,,,,230394", "unable to parse RMC sentence: unable to parse time: no parse"},
      {"$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"},  // another talker
      {"$GPGSV,3,1,11,03,03,111,00*74"},                                      // another type
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"},  // no dollar sign
      {"$"},
      {"$*"},
      {"$GP"},
      {std::string("$GPGGA\0\xff,,**,", 14)},
  };
  for (const auto& c : cases) {
    auto got = handleSentence(c.line);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error().text(), c.error) << c.line;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().text();
    // The outer result holds no error here, and the optional inside it must be empty.
    if (!c.fix && !c.time && !c.date) {
      EXPECT_FALSE(got->has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.line;
    const Sentence& s = **got;
    // Checked with ASSERT because the lines below dereference both fixes.
    ASSERT_EQ(s.fix.has_value(), c.fix.has_value()) << c.line;
    if (c.fix) {
      EXPECT_NEAR(s.fix->Latitude, c.fix->Latitude, 1e-12) << c.line;
      EXPECT_NEAR(s.fix->Longitude, c.fix->Longitude, 1e-12) << c.line;
    }
    // These compare optionals, so a value that was not expected fails as well as one that is
    // missing.
    EXPECT_EQ(s.time, c.time) << c.line;
    EXPECT_EQ(s.date, c.date) << c.line;
  }
}

TEST(GpsSentenceTest, CoordinateValues) {
  const Fields f = {"GGA", "4807.038", "01131.000", "4"};
  // The arguments after the fields are the index, the number of degree digits and whether to
  // negate. Latitude has two degree digits and longitude three: "01131.000" is 011 degrees and 31
  // minutes, negated to -11.5167.
  EXPECT_NEAR(parseCoordinate(f, 1, 2, false).value(), 48.1173, 1e-9);
  EXPECT_NEAR(parseCoordinate(f, 2, 3, true).value(), -11.516666666666667, 1e-12);
  // A field shorter than its degree digits is "no parse", while an index past the last field is
  // "out of bounds".
  EXPECT_EQ(parseCoordinate(f, 3, 2, false).error().text(), "no parse");
  EXPECT_EQ(parseCoordinate(f, 9, 2, false).error().text(), "out of bounds");
  EXPECT_EQ(parseTime(Fields{"X", ""}, 1).error().text(), "no parse");
  EXPECT_EQ(parseDate(Fields{"X", "230394"}, 1).value(), (Date{2094, 3, 23}));
  EXPECT_EQ(parseInt(Fields{"X"}, 1).error().text(), "out of bounds");
}

TEST(GpsDistanceTest, SmallMovesAreNotUpdates) {
  const Fix here{48.1173, 11.5166};
  State last{.fix = here, .haveFix = true};
  // About 5 m north (1 degree of latitude is about 111 km).
  State five_m{.fix = {here.Latitude + 5.0 / 111'000, here.Longitude}, .haveFix = true};
  State one_km{.fix = {here.Latitude + 1000.0 / 111'000, here.Longitude}, .haveFix = true};
  // The threshold lies somewhere between these two moves of 5 m and 1 km.
  EXPECT_FALSE(needsUpdate(five_m, last));
  EXPECT_TRUE(needsUpdate(one_km, last));
  EXPECT_FALSE(needsUpdate(State{}, last));  // no fix
  EXPECT_TRUE(needsUpdate(five_m, State{}));  // nothing written yet
  // An arccosine one rounding step below 1 already gives about 1.5e-8, so this bound needs a
  // formula that stays accurate for points close together.
  EXPECT_NEAR(centralAngle(here, here), 0, 1e-15);
  EXPECT_NEAR(centralAngle({0, 0}, {0, 180}), M_PI, 1e-12);
  EXPECT_NEAR(centralAngle({0, 0}, {0.0001 * 180 / M_PI, 0}), 0.0001, 1e-12);
}

TEST(GpsLineSplitterTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // With this length plus one more byte, the over-limit case checks that the whole line is skipped
  // up to its newline and that the next line is read normally.
  const std::string max(kMaxSentence, 'a');
  // A line is passed on only once its newline has come, so the trailing "$GPC" is not. The
  // carriage return stays on the line, and a line needs at least two characters to count.
  const std::vector<Case> cases = {
      {"lines across reads", {"$GPA\n$GP", "B\r\n", "$GPC"}, {"$GPA", "$GPB\r"}},
      {"short lines skipped", {"\n\nx\nxy\n"}, {"xy"}},
      {"a line at the limit", {max + "\n"}, {max}},
      {"a line over the limit is dropped whole", {max, "b\n$GPA\n"}, {"$GPA"}},
      {"junk of any length is dropped", {std::string(100000, '\xff'), "\n$GPB\n"}, {"$GPB"}},
  };
  for (const auto& c : cases) {
    // A new splitter for each case, since it keeps an unfinished line from one Feed to the next.
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) s.Feed(chunk, [&](std::string_view line) { got.emplace_back(line); });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(GpsUpdaterTest, FirstCompleteStateIsWrittenAtOnceAndMovesAtTheCheck) {
  std::vector<State> written;
  Updater u([&](const State& s) { written.push_back(s); });
  const Fix here{48.1173, 11.5166};
  u.OnFix(here);                  // no time or date yet
  u.OnTime({12, 35, 19});
  u.OnTick();                     // not valid yet: no date
  EXPECT_TRUE(written.empty());
  u.OnDate({2024, 3, 23});
  EXPECT_TRUE(written.empty());   // only a fix writes at once
  // The state now has fix, time and date and nothing was written before, so this fix is written
  // without waiting for a tick.
  u.OnFix(here);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].fix, here);

  u.OnFix({here.Latitude + 5.0 / 111'000, here.Longitude});
  u.OnTick();
  EXPECT_EQ(written.size(), 1u);  // 5 m: not written
  const Fix moved{here.Latitude + 1000.0 / 111'000, here.Longitude};
  // Distance is measured from the last written position, not from the last fix. Once something is
  // written, a fix only updates the state and OnTick decides.
  u.OnFix(moved);
  EXPECT_EQ(written.size(), 1u);  // only at the next check
  u.OnTick();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].fix, moved);
  // The last written position is now `moved`, so the distance is zero.
  u.OnTick();
  EXPECT_EQ(written.size(), 2u);  // no further move
}

TEST(GpsUpdaterTest, TimePoint) {
  using namespace std::chrono;
  EXPECT_EQ(TimePointOf({2094, 3, 23}, {12, 35, 19}), sys_days{year{2094} / 3 / 23} + hours{12} + minutes{35} + seconds{19});
  // Seconds are added as a duration, so 23:59:60 becomes midnight of the next day, here also the
  // next year.
  EXPECT_EQ(TimePointOf({2024, 12, 31}, {23, 59, 60}), sys_days{year{2025} / 1 / 1});  // a leap second carries over
}

}  // namespace
}  // namespace agent::gps
