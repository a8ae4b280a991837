/*
 * Turns nlohmann::json values into text, and checks or escapes raw text without parsing it. The
 * dump functions and AppendCompact all lead to Write, which walks the value recursively and
 * appends to one output string passed down by reference. Strings and member keys go through
 * AppendString and numbers through the two number helpers, so both JSON types come out under the
 * same rules. The remaining functions work on the bytes they are given and keep no state between
 * calls.
 */
#include "msg/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/floats.hpp"
#include "platform/strings.hpp"

namespace agent::msg {
namespace {

template <class Int>
void AppendInteger(std::string& out, Int value) {
  // Both 64-bit types need at most 20 characters, as in -9223372036854775808, so to_chars cannot
  // run out of room and ec is left unread.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Shortest text that reads back as the same double; plain notation between 1e-6 and 1e21,
// exponent notation outside (1e-7, 1e+21).
void AppendFloat(std::string& out, double value) {
  // JSON has no NaN or infinity, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const double magnitude = std::fabs(value);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  std::string shortest;
  platform::AppendShortest(shortest, value, exponent);
  std::string_view text(shortest);
  // Matches a negative exponent padded to two digits: 1e-07 ends in e-07, while 1e-10 ends in e-10
  // and stays as it is.
  if (exponent && text.size() >= 4 && text.substr(text.size() - 4, 3) == "e-0") {
    out.append(text.substr(0, text.size() - 2));  // e-07 becomes e-7
    out.push_back(text.back());
    return;
  }
  out.append(text);
}

void NewLine(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  // Indent 2 at depth 3 gives six blanks; indent 0 gives a bare line break.
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// indent < 0: compact.
template <class Json>
void Write(std::string& out, const Json& v, int indent, int depth) {
  using value_t = typename Json::value_t;
  switch (v.type()) {
    case value_t::object:
    case value_t::array: {
      const bool object = v.is_object();
      if (v.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out.push_back(object ? '{' : '[');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        NewLine(out, indent, depth + 1);
        if (object) {
          // Only object iterators have a key; it.key() throws on an array.
          AppendString(out, it.key());
          out += indent < 0 ? ":" : ": ";
        }
        Write(out, *it, indent, depth + 1);
      }
      NewLine(out, indent, depth);
      out.push_back(object ? '}' : ']');
      return;
    }
    case value_t::string:
      AppendString(out, v.template get_ref<const typename Json::string_t&>());
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      AppendInteger(out, v.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      AppendInteger(out, v.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case value_t::null:
    case value_t::binary:
    case value_t::discarded:
      out += "null";
      return;
  }
}

template <class Json>
std::string Dump(const Json& value, int indent) {
  std::string out;
  Write(out, value, indent, 0);
  return out;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    const size_t n = platform::Utf8SequenceLength(text);
    // Dropping exactly one byte keeps the loop moving and lets the next byte start a sequence of
    // its own.
    if (n == 0) {
      out.append(platform::kReplacementCharacter);
      text.remove_prefix(1);
      continue;
    }
    if (n > 1) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    const unsigned char c = text.front();
    text.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendCompact(std::string& out, const nlohmann::json& value) { Write(out, value, -1, 0); }

bool EqualFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Equal sizes also keep b[i] in range below. Bytes outside A-Z must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool WithinDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[[" fails at the third bracket, while "[[],[]]" passes because
      // siblings do not add up.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above zero keeps a stray closing bracket from wrapping the unsigned
      // counter.
      --depth;
    }
  }
  return true;
}

std::string EscapeHtml(std::string text) {
  if (text.find_first_of("<>&") == std::string::npos) return text;
  std::string out;
  // A lower bound only: each escaped character grows from one byte to six.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string DumpCompact(const nlohmann::json& value) { return Dump(value, -1); }
std::string DumpCompact(const nlohmann::ordered_json& value) { return Dump(value, -1); }
// A negative indent would mean compact text to Write, so it is raised to 0: line breaks without
// blanks.
std::string DumpIndented(const nlohmann::json& value, int indent) { return Dump(value, indent < 0 ? 0 : indent); }
std::string DumpIndented(const nlohmann::ordered_json& value, int indent) {
  return Dump(value, indent < 0 ? 0 : indent);
}

}  // namespace agent::msg
