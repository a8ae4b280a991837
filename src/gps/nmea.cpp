/*
 * Turns one receiver line into at most one Sentence. handleSentence strips the frame, splits the
 * rest at commas and picks parseGGA or parseRMC by field 0; these read fields by position through
 * the parse helpers, which check bounds in field() and convert text in toInt or toFloat. A failure
 * travels up as a Result error, gaining context on the way, while a line that is merely of no use
 * comes back empty. centralAngle and needsUpdate work on finished positions and decide whether a
 * move is large enough to write.
 */
#include "gps/nmea.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/floats.hpp"

namespace agent::gps {
namespace {

constexpr std::string_view kOutOfBounds = "out of bounds";
constexpr std::string_view kNoParse = "no parse";

// Bounds check behind the field readers: a sentence cut short gives an error here instead of a
// read past the vector. An empty field passes at this level; the number readers reject it.
Result<std::string_view> field(const Fields& f, size_t pos) {
  if (pos >= f.size()) return Fail(std::string(kOutOfBounds));
  return f[pos];
}

// A decimal integer: an optional sign and digits.
Result<int> toInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!ok) return Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  // Parsed without its sign and in a wider type, so the range test below sees the magnitude:
  // 2147483648 is refused with either sign.
  long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || value > std::numeric_limits<int>::max()) {
    return Fail(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", s));
  }
  return static_cast<int>(s.front() == '-' ? -value : value);
}

// A decimal number: an optional sign, digits with at most one point, at least one digit. No
// exponent, no "inf" or "nan": a position is always finite.
Result<double> toFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const auto point = body.find('.');
  // Digits and points only, at least one digit, and no second point: "12." and ".5" get past this
  // test, while "", "." and "1.2.3" do not.
  const bool ok = body.find_first_not_of("0123456789.") == std::string_view::npos &&
                  body.find_first_of("0123456789") != std::string_view::npos &&
                  (point == std::string_view::npos || body.find('.', point + 1) == std::string_view::npos);
  double value = 0;
  if (ok) {
    auto [ptr, ec] = platform::FromChars(body.data(), body.data() + body.size(), value, /*fixed=*/true);
    if (ec == std::errc() && ptr == body.data() + body.size()) return negative ? -value : value;
  }
  return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", s));
}

}  // namespace

Result<int> parseInt(const Fields& f, size_t pos) {
  auto s = field(f, pos);
  if (!s) return Fail(s.error());
  return toInt(*s);
}

Result<double> parseFloat(const Fields& f, size_t pos) {
  auto s = field(f, pos);
  if (!s) return Fail(s.error());
  return toFloat(*s);
}

// Degrees and minutes are packed into one number: the first degree_digits characters are degrees,
// the rest minutes, which are divided by 60. "4807.038" with 2 digits gives 48 + 7.038 / 60 =
// 48.1173; "01131.000" with 3 gives 11 + 31 / 60 = 11.5167. A field holding degrees alone fails,
// because toFloat refuses the empty minutes.
Result<double> parseCoordinate(const Fields& f, size_t pos, size_t degree_digits, bool negative) {
  auto s = field(f, pos);
  if (!s) return Fail(s.error());
  if (s->size() < degree_digits) return Fail(std::string(kNoParse));
  auto degrees = toFloat(s->substr(0, degree_digits));
  if (!degrees) return Fail(degrees.error());
  auto minutes = toFloat(s->substr(degree_digits));
  if (!minutes) return Fail(minutes.error());
  const double value = *degrees + *minutes / 60;
  return negative ? -value : value;
}

// Reads hhmmss by position and ignores what follows, so "123519.25" gives 12:35:19.
Result<Time> parseTime(const Fields& f, size_t pos) {
  auto s = field(f, pos);
  if (!s) return Fail(s.error());
  if (s->size() < 6) return Fail(std::string(kNoParse));
  auto h = toInt(s->substr(0, 2));
  if (!h) return Fail(h.error());
  auto m = toInt(s->substr(2, 2));
  if (!m) return Fail(m.error());
  auto sec = toInt(s->substr(4, 2));
  if (!sec) return Fail(sec.error());
  return Time{*h, *m, *sec};
}

// Reads ddmmyy by position: "150624" becomes day 15, month 6, year 2000 + 24 = 2024.
Result<Date> parseDate(const Fields& f, size_t pos) {
  auto s = field(f, pos);
  if (!s) return Fail(s.error());
  if (s->size() < 6) return Fail(std::string(kNoParse));
  auto d = toInt(s->substr(0, 2));
  if (!d) return Fail(d.error());
  auto m = toInt(s->substr(2, 2));
  if (!m) return Fail(m.error());
  auto y = toInt(s->substr(4, 2));
  if (!y) return Fail(y.error());
  return Date{2000 + *y, *m, *d};
}

// The quality is read before the position because a receiver without a fix may leave the position
// fields blank; such a sentence has to come back empty, not as an error.
Result<Sentence> parseGGA(const Fields& f) {
  Sentence out{.type = "GGA"};
  auto quality = parseInt(f, 6);
  if (!quality) return Fail(fmt::format("unable to parse fix quality: {}", quality.error()));
  if (*quality != 1 && *quality != 2) return out;  // no fix, or a kind of fix that is not used
  auto hdop = parseFloat(f, 8);
  if (!hdop) return Fail(fmt::format("unable to parse HDOP: {}", hdop.error()));
  // Exactly 15.0 is still accepted. Returning here gives up the time as well, since both are set
  // together at the end.
  if (*hdop > 15.0) return out;  // too imprecise
  auto ns = field(f, 3);
  if (!ns) return Fail(fmt::format("unable to parse latitude hemisphere: {}", ns.error()));
  if (*ns != "N" && *ns != "S") return Fail(fmt::format("unable to parse north/south: {}", *ns));
  // The hemisphere letter is read before the number because it supplies the sign: "4807.038" with
  // "S" yields -48.1173.
  auto lat = parseCoordinate(f, 2, 2, *ns == "S");
  if (!lat) return Fail(fmt::format("unable to parse latitude: {}", lat.error()));
  auto ew = field(f, 5);
  if (!ew) return Fail(fmt::format("unable to parse longitude hemisphere: {}", ew.error()));
  if (*ew != "E" && *ew != "W") return Fail(fmt::format("unable to parse east/west: {}", *ew));
  auto lon = parseCoordinate(f, 4, 3, *ew == "W");
  if (!lon) return Fail(fmt::format("unable to parse longitude: {}", lon.error()));
  auto time = parseTime(f, 1);
  if (!time) return Fail(fmt::format("unable to parse time: {}", time.error()));
  out.fix = Fix{*lat, *lon};
  out.time = *time;
  return out;
}

// The status is tested first, so a void sentence ends before its time and date, possibly blank,
// are looked at. The position fields are not read: fixes come from GGA alone, where quality and
// HDOP are tested.
Result<Sentence> parseRMC(const Fields& f) {
  Sentence out{.type = "RMC"};
  auto status = field(f, 2);
  if (!status) return Fail(fmt::format("unable to parse status: {}", status.error()));
  if (*status == "V") return out;
  if (*status != "A") return Fail(fmt::format("unknown status: {}", *status));
  auto time = parseTime(f, 1);
  if (!time) return Fail(fmt::format("unable to parse time: {}", time.error()));
  auto date = parseDate(f, 9);
  if (!date) return Fail(fmt::format("unable to parse date: {}", date.error()));
  out.time = *time;
  out.date = *date;
  return out;
}

Result<std::optional<Sentence>> handleSentence(std::string_view line) {
  if (line.empty() || line.front() != '$') return std::nullopt;
  line.remove_prefix(1);
  // The checksum (after the last "*") is dropped, not verified.
  if (auto star = line.rfind('*'); star != std::string_view::npos) line = line.substr(0, star);
  if (!line.starts_with("GP")) return std::nullopt;
  line.remove_prefix(2);
  Fields fields;
  // The field is stored before the end test, so the list has at least one entry and front() below
  // is valid even for a bare "$GP". Empty fields keep their place, which the fixed positions in
  // the sentence rules depend on: "GGA,,N" splits into "GGA", "" and "N".
  for (size_t start = 0;;) {
    const size_t comma = line.find(',', start);
    fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::string_view type = fields.front();
  Result<Sentence> parsed;
  if (type == "GGA") {
    parsed = parseGGA(fields);
  } else if (type == "RMC") {
    parsed = parseRMC(fields);
  } else {
    return std::nullopt;
  }
  if (!parsed) return Fail(fmt::format("unable to parse {} sentence: {}", type, parsed.error()));
  // Both rules report unusable data as a Sentence with nothing set; it becomes nullopt here, so
  // the caller has a single "not used" case.
  if (!parsed->fix && !parsed->time && !parsed->date) return std::nullopt;
  return std::optional<Sentence>(std::move(*parsed));
}

// Takes atan2 of the cross product's length and the dot product of the two direction vectors,
// giving 0 to pi. acos(z) alone would lose its precision for close points, where z is almost 1,
// and those are the ones needsUpdate has to tell apart.
double centralAngle(const Fix& a, const Fix& b) {
  constexpr double kRad = M_PI / 180.0;
  const double phi1 = a.Latitude * kRad;
  const double phi2 = b.Latitude * kRad;
  const double dl = (a.Longitude - b.Longitude) * kRad;
  const double x = std::cos(phi2) * std::sin(dl);
  const double y = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dl);
  const double z = std::sin(phi1) * std::sin(phi2) + std::cos(phi1) * std::cos(phi2) * std::cos(dl);
  return std::atan2(std::sqrt(x * x + y * y), z);
}

// The threshold is in radians: 0.0001 times an earth radius of about 6371 km is roughly 640 m.
// Measuring from the last written position, not the previous reading, lets slow movement add up
// until it counts. A new time or date alone causes no update.
bool needsUpdate(const State& current, const State& last) {
  if (!current.haveFix) return false;
  if (!last.haveFix) return true;
  return std::fabs(centralAngle(current.fix, last.fix)) >= 0.0001;
}

}  // namespace agent::gps
