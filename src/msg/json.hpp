// JSON text as the agent writes it everywhere: objects of nlohmann::json keep their keys in
// ascending byte order (std::map), objects of nlohmann::ordered_json keep insertion order (records
// with a fixed field order), every string has <, > and & escaped as \u003c, \u003e and \u0026,
// invalid UTF-8 becomes U+FFFD, and numbers print in their shortest exact form (an integral
// floating-point value prints without a fraction: 300, not 300.0).
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace agent::msg {

// Applies the three escapes to a JSON text written by another writer. The characters can only
// occur inside strings of a JSON text, so replacing them anywhere is exact.
std::string EscapeHtml(std::string text);

// Compact text: no blanks, no line breaks.
std::string DumpCompact(const nlohmann::json& value);
std::string DumpCompact(const nlohmann::ordered_json& value);

// Indented text: a line break after every opening bracket and every member or element, `indent`
// blanks per level, "key": value, no line break at the end. Empty objects and lists stay {} and [].
std::string DumpIndented(const nlohmann::json& value, int indent);
std::string DumpIndented(const nlohmann::ordered_json& value, int indent);

// Building blocks for writers of records: append one value or one string in compact form.
void AppendCompact(std::string& out, const nlohmann::json& value);
void AppendString(std::string& out, std::string_view text);

// Member names of records are matched without regard to (ASCII) letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Deepest nesting of lists and objects accepted in JSON text from outside: the writers and copies
// of a value recurse once per level, on threads with small stacks.
inline constexpr size_t kMaxJsonDepth = 64;

// Whether no list or object in `text` nests deeper than `max_depth` (brackets inside strings do not
// count; the text need not be valid JSON).
bool WithinDepth(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace agent::msg

// Log lines print JSON values with {} as compact text.
template <>
struct fmt::formatter<nlohmann::json> : fmt::formatter<std::string_view> {
  auto format(const nlohmann::json& value, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(agent::msg::DumpCompact(value), ctx);
  }
};

template <>
struct fmt::formatter<nlohmann::ordered_json> : fmt::formatter<std::string_view> {
  auto format(const nlohmann::ordered_json& value, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(agent::msg::DumpCompact(value), ctx);
  }
};
