// The agent's own float reading and writing must agree with libstdc++'s std::from_chars and
// std::to_chars, which they stand in for: checked against them on the edge cases and on many
// random values.
#include "platform/floats.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace agent::platform {
namespace {

// Compares FromChars and AppendShortest with the standard functions, one helper for each
// direction. The reading helper compares how far the text was consumed, the error code and the
// value. The writing helper picks fixed or exponent form by magnitude and compares the text. Both
// tests go through a list of edge cases first and then random values from a fixed seed, so a
// failure can be repeated.
template <class T>
void ReadsLikeFromChars(const std::string& text, bool fixed) {
  // Both start from the same odd value because std::from_chars leaves its output alone on failure.
  // A reader that stored 0 for "abc" would differ here.
  T ours = -7, theirs = -7;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto a = FromChars(first, last, ours, fixed);
  const auto b = std::from_chars(first, last, theirs, fixed ? std::chars_format::fixed : std::chars_format::general);
  EXPECT_EQ(a.ptr - first, b.ptr - first) << '"' << text << "\" fixed " << fixed;
  EXPECT_EQ(a.ec, b.ec) << '"' << text << "\" fixed " << fixed;
  // Comparing bytes tells -0 from 0, which == would not. NaNs may differ in their bits, so two
  // NaNs count as equal.
  EXPECT_TRUE(std::memcmp(&ours, &theirs, sizeof(T)) == 0 || (std::isnan(ours) && std::isnan(theirs)))
      << '"' << text << "\" fixed " << fixed << ": " << ours << " against " << theirs;
}

void WritesLikeToChars(double value) {
  const double magnitude = std::fabs(value);
  // Zero and magnitudes from 1e-6 up to just below 1e21 are written in fixed form: 1e20 gets all
  // its digits, 1e21 an exponent.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string ours;
  AppendShortest(ours, value, exponent);
  EXPECT_EQ(ours, std::string(buf, r.ptr)) << std::hexfloat << value;
}

TEST(Floats, ReadLikeFromChars) {
  // Partial matches matter as much as values: "1e5" in fixed mode gives 1 and stops at the 'e'.
  // "3.5e38" and "1e-46" fit a double but are out of range for a float.
  for (const char* text :
       {"0", "-0", "1", "-1", "1.5", "12345.67", "0.1", ".5", "5.", "-.5", "1e5", "1E5", "1e", "e5", "1e+5", "1e-5",
        "+1", " 1", "0x10", "0x", "-0x1p3", "inf", "-inf", "infinity", "INF", "nan", "nan(123)", "NaN", "1e400",
        "-1e400", "1e-400", "1e-310", "3.4e38", "3.5e38", "1e-39", "1e-46", "4.9e-324", "abc", "", "-", "..", "1.2.3",
        "00012", "1_000", "12abc", "123456789012345678901234567890"}) {
    ReadsLikeFromChars<double>(text, false);
    ReadsLikeFromChars<double>(text, true);
    ReadsLikeFromChars<float>(text, false);
    ReadsLikeFromChars<float>(text, true);
  }
  std::mt19937_64 random(1);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", static_cast<int>(random() % 20), value);
    ReadsLikeFromChars<double>(text, false);
    ReadsLikeFromChars<float>(text, false);
  }
}

TEST(Floats, WriteLikeToChars) {
  for (double value : {0.0, -0.0, 1.0, 0.1, 0.3, 2.5, 100.0, 123.456, 1e-6, 1.5e-6, 9.9e-7, 1e-7, 5e-324, 1e15, 1e16,
                       1e20, 9.99e20, 1e21, 1e22, 3.4877113564449997e+17, 1.7976931348623157e308}) {
    WritesLikeToChars(value);
    WritesLikeToChars(-value);
  }
  std::mt19937_64 random(2);
  for (int i = 0; i < 5000; ++i) {
    const uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) WritesLikeToChars(value);
    // Random bits give extreme exponents as a rule. These values, up to 999999 scaled by 2^-40 to
    // 2^39, cover everyday magnitudes too.
    WritesLikeToChars(std::ldexp(static_cast<double>(random() % 1000000), static_cast<int>(random() % 80) - 40));
  }
}

}  // namespace
}  // namespace agent::platform
