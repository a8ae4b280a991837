// The operating system's release file: lines of KEY=value, the values written as quoted literals
// (double-quoted with backslash escapes, back-quoted raw, or a single-quoted character).
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::sys {

using OsReleaseFile = std::map<std::string, std::string>;

// A new map loaded from the named file.
Result<OsReleaseFile> OsReleaseLoadFile(const std::string& filename);

// Largest release file that is read (it holds a few short lines).
inline constexpr size_t kMaxReleaseFile = 64 * 1024;

// Fill an existing map from a named file or from its text; a text longer than kMaxReleaseFile
// is refused whole. A later key replaces an earlier one.
// A malformed line ends the load with "Line <n>: <line>"; the pairs stored before it stay.
Result<void> LoadFile(OsReleaseFile& f, const std::string& file);
Result<void> Load(OsReleaseFile& f, std::string_view text);

// The text of a quoted literal, or nothing when `s` is not exactly one well-formed literal.
std::optional<std::string> UnquoteLiteral(std::string_view s);

}  // namespace agent::sys
