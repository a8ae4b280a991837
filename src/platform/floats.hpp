// Floating point to and from decimal text without libstdc++'s floating-point charconv.
//
// std::from_chars and std::to_chars for float and double live in pages of libstdc++ (code and
// tables, 192 KiB as they are mapped) that nothing else of the agent touches: calling them once,
// at start-up, made them part of the idle agent's resident set. These read with the C library's
// strtod (the agent never changes the C locale, so the point is '.') and write with the
// formatting library's shortest representation, both already resident.
#pragma once

#include <charconv>
#include <string>

namespace agent::platform {

// Reads a number as std::from_chars does with chars_format::general, or chars_format::fixed when
// `fixed` (no exponent): no leading blank or '+', no hexadecimal form (a "0x" reads as 0, up to
// the 'x'); "inf" and "nan" are numbers.
// On success `value` is set and `ptr` is past the number; a number out of the type's range gives
// result_out_of_range and leaves `value` as it was; no number gives invalid_argument with `ptr`
// at `first`.
std::from_chars_result FromChars(const char* first, const char* last, double& value, bool fixed = false);
std::from_chars_result FromChars(const char* first, const char* last, float& value, bool fixed = false);

// Appends the shortest text that reads back as `value` (what std::to_chars writes with no
// precision), in plain notation ("123.25", "0.000001", "100000000000000000000") or, with
// `exponent`, in exponent notation with at least two exponent digits ("1.5e+21", "1e-07").
void AppendShortest(std::string& out, double value, bool exponent);

}  // namespace agent::platform
