// NMEA 0183 sentence handling for the GPS receiver: the GGA (position and time) and RMC (time
// and date) sentences of the GPS talker, their field readers, and the distance test between two
// positions. Everything here is a pure function of its input.
//
// Input limits: a line is at most kMaxSentence bytes without its newline (the reader drops
// longer lines whole); fields are split without copying and no field is longer than its line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace agent::gps {

// NMEA 0183 allows 82 characters; receivers that add proprietary fields go a little beyond.
inline constexpr size_t kMaxSentence = 128;

struct Fix {
  double Latitude = 0;   // decimal degrees, south negative
  double Longitude = 0;  // decimal degrees, west negative
  bool operator==(const Fix&) const = default;
};

struct Time {
  int Hour = 0;
  int Min = 0;
  int Sec = 0;
  bool operator==(const Time&) const = default;
};

struct Date {
  int Year = 0;  // four digits: 2000 + yy
  int Month = 0;
  int Day = 0;
  bool operator==(const Date&) const = default;
};

struct State {
  Fix fix;
  bool haveFix = false;
  Time time;
  bool haveTime = false;
  Date date;
  bool haveDate = false;
  bool isValid() const { return haveFix && haveTime && haveDate; }
};

// What one sentence hands to the updater, in this order: the fix, the time, the date.
struct Sentence {
  std::string type;  // "GGA" or "RMC"
  std::optional<Fix> fix{};
  std::optional<Time> time{};
  std::optional<Date> date{};
};

// The fields after "GP" (field 0 is the sentence type), as views into the line.
using Fields = std::vector<std::string_view>;

// Field readers. A position past the end gives "out of bounds"; a field too short "no parse".
Result<int> parseInt(const Fields& f, size_t pos);
Result<double> parseFloat(const Fields& f, size_t pos);
// `degree_digits` is 2 for a latitude, 3 for a longitude; `negative` for south or west.
Result<double> parseCoordinate(const Fields& f, size_t pos, size_t degree_digits, bool negative);
Result<Time> parseTime(const Fields& f, size_t pos);
Result<Date> parseDate(const Fields& f, size_t pos);

// The GGA and RMC rules over the fields; an empty sentence when the rule uses nothing.
Result<Sentence> parseGGA(const Fields& f);
Result<Sentence> parseRMC(const Fields& f);

// handleSentence: one line without its newline. Empty when the line is not used (no "$", not
// the GPS talker, another type, no fix, void data); the error is the debug text to log.
Result<std::optional<Sentence>> handleSentence(std::string_view line);

// The central angle in radians between two positions (the numerically stable form).
double centralAngle(const Fix& a, const Fix& b);

// needsUpdate: whether the current state is to be written, given the last one written.
bool needsUpdate(const State& current, const State& last);

}  // namespace agent::gps
