#include "platform/floats.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace agent::platform {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

template <class T>
std::from_chars_result Read(const char* first, const char* last, T& value, bool fixed) {
  std::string_view text(first, static_cast<size_t>(last - first));
  const size_t lead = text.starts_with('-') ? 1 : 0;
  const std::string_view body = text.substr(lead);
  // What strtod reads and from_chars does not: blanks, a '+', a hexadecimal number.
  const char c = body.empty() ? '\0' : body.front();
  if (!(IsDigit(c) || c == '.' || c == 'i' || c == 'I' || c == 'n' || c == 'N')) return {first, std::errc::invalid_argument};
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) text = text.substr(0, lead + 1);
  if (fixed) text = text.substr(0, text.find_first_of("eE"));

  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  T v;
  if constexpr (std::is_same_v<T, float>) {
    v = std::strtof(copy.c_str(), &end);
  } else {
    v = std::strtod(copy.c_str(), &end);
  }
  const auto* ptr = first + (end - copy.c_str());
  if (ptr == first) return {first, std::errc::invalid_argument};
  // Too large, or too small to be told from zero: out of range. (strtod also reports a
  // subnormal result, which is a number.)
  if (errno == ERANGE && (std::isinf(v) || v == 0)) return {ptr, std::errc::result_out_of_range};
  value = v;
  return {ptr, std::errc()};
}

}  // namespace

std::from_chars_result FromChars(const char* first, const char* last, double& value, bool fixed) {
  return Read(first, last, value, fixed);
}

std::from_chars_result FromChars(const char* first, const char* last, float& value, bool fixed) {
  return Read(first, last, value, fixed);
}

void AppendShortest(std::string& out, double value, bool exponent) {
  // The formatting library writes the shortest digits that read back as the value, in a
  // notation of its own choosing: the digits and the decimal exponent are taken from it and laid
  // out again.
  char buf[48];
  const auto end = fmt::format_to_n(buf, sizeof buf, "{}", value).out;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  if (!IsDigit(text.empty() ? '\0' : text.front())) {  // "inf", "nan"
    out.append(text);
    return;
  }
  int exp10 = 0;  // the value is 0.DIGITS times ten to the power of `point`
  if (const auto e = text.find('e'); e != std::string_view::npos) {
    exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
    text = text.substr(0, e);
  }
  std::string digits;
  int point = 0;
  bool seen_point = false;
  for (char d : text) {
    if (d == '.') {
      seen_point = true;
      continue;
    }
    if (digits.empty() && d == '0') {
      if (seen_point) --point;  // a leading zero after the point
      continue;
    }
    digits += d;
    if (!seen_point) ++point;
  }
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
  }
  if (digits.empty()) {  // zero
    out += exponent ? "0e+00" : "0";
    return;
  }
  point += exp10;
  if (exponent) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int e = point - 1;
    fmt::format_to(std::back_inserter(out), "e{}{:02}", e < 0 ? '-' : '+', e < 0 ? -e : e);
    return;
  }
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // A whole number: every text of it has the same length, so the one closest to the value is
    // its exact decimal expansion ("348771135644499968", not "348771135644500000").
    fmt::format_to(std::back_inserter(out), "{:.0f}", std::fabs(value));
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

}  // namespace agent::platform
