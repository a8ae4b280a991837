/*
 * Turns release text into a map, undoing the quoting of each value. Loading goes from the file to
 * its text, then line by line through the pattern and the literal decoder into the caller's map.
 * The decoder works on a view that shrinks from the front, so each step has to remove what it has
 * read. A line without a usable key and `=` stops the load, while a badly quoted value only
 * becomes empty.
 */
#include "sys/os_release.hpp"



#include "log/log.hpp"
#include "platform/file.hpp"
#include "platform/strings.hpp"
#include "util/pattern.hpp"

namespace agent::sys {
namespace {

// The -1 has to be tested before the digit is shifted into an unsigned value. `b` gives 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each continuation byte carries six bits under the 0x80 mark: U+00E9 becomes 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9. The range is not checked here, so callers pass a value that ValidRune accepted
// or a fixed one.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Surrogates are refused because UTF-8 has no encoding for them, and 0x10FFFF is the last code
// point.
bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// Decodes one character or escape of a quoted literal from the front of `s` and appends it.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // Needs a non-empty `s`, which the caller's loop ensures. After a false return `s` and `out` may
  // be half changed and are to be discarded.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote)) return false;  // an unescaped quote
  if (c >= 0x80) {
    // A character of several bytes is kept; a malformed byte becomes U+FFFD.
    size_t n = platform::Utf8SequenceLength(s);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  // A backslash at the very end has nothing to escape.
  if (s.size() < 2) return false;
  char e = s[1];
  // Both characters go before the switch, so the numeric cases find their remaining digits at the
  // front of `s`.
  s.remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '\'':
    case '"':
      // Only the enclosing kind of quote may be escaped: `\'` is refused within double quotes.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is exact, not a maximum. Eight digits of four bits just fill the 32 bits
      // of `v`.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int d = HexDigit(s[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<char32_t>(d);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));  // a single byte, taken as it is
        return true;
      }
      if (!ValidRune(v)) return false;
      AppendUtf8(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // The first of three octal digits is already in `e`. For `\101`, v goes 1, 8, 65, which is
      // the letter A.
      unsigned v = static_cast<unsigned>(e - '0');
      if (s.size() < 2) return false;
      for (size_t i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = (v << 3) | static_cast<unsigned>(s[i] - '0');
      }
      // Three octal digits can reach 511, more than a byte holds; `\400` is 256 and is refused.
      if (v > 255) return false;
      s.remove_prefix(2);
      out.push_back(static_cast<char>(v));
      return true;
    }
    default:
      return false;
  }
}

// Compiled once, at the first call. The key group excludes `=`, so the split falls on the first
// one: `A=B=C` gives `A` and `B=C`.
const util::Pattern& LinePattern() {
  static const util::Pattern pattern = *util::Pattern::Compile("^([^=]+)=(.*)$");
  return pattern;
}

}  // namespace

std::optional<std::string> UnquoteLiteral(std::string_view s) {
  // The size test comes first because a lone quote is its own front and back, and size() - 2 would
  // wrap around.
  if (s.size() < 2 || s.front() != s.back()) return std::nullopt;
  const char quote = s.front();
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  switch (quote) {
    case '`':
      if (body.find('`') != std::string_view::npos) return std::nullopt;
      for (char ch : body) {
        if (ch != '\r') out.push_back(ch);  // raw text drops carriage returns
      }
      return out;
    case '"':
    case '\'': {
      // A line break has to be written as an escape in these two forms; the raw form may contain
      // one.
      if (body.find('\n') != std::string_view::npos) return std::nullopt;
      // Counts decoded characters, not bytes, so a single-quoted letter of two bytes passes, while
      // an empty pair of single quotes does not.
      size_t chars = 0;
      while (!body.empty()) {
        if (!UnquoteChar(body, quote, out)) return std::nullopt;
        ++chars;
      }
      if (quote == '\'' && chars != 1) return std::nullopt;
      return out;
    }
    default:
      return std::nullopt;
  }
}

Result<void> Load(OsReleaseFile& f, std::string_view text) {
  if (text.size() > kMaxReleaseFile) {
    return Fail(fmt::format("release file of {} bytes is larger than {}", text.size(), kMaxReleaseFile));
  }
  // Blank and comment lines count too, so the number in an error is the position in the file.
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = platform::TrimSpace(text.substr(0, end));
    // Without the npos test, end + 1 would wrap to 0 and the last line would be parsed forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;

    const auto match = LinePattern().Find(line);
    if (!match) return Fail(fmt::format("Line {}: {}", number, line));
    std::string k(platform::TrimSpace((*match)[1]));
    // A value that is not a well-formed literal is stored as "": `A="x"` gives x, `A=x` gives an
    // empty string. The key exists either way.
    std::string v = UnquoteLiteral(platform::TrimSpace((*match)[2])).value_or("");
    LOG_DEBUGF("Parsed line: {} = {}", k, v);
    // Logging comes before this line because both strings are moved from here.
    f[std::move(k)] = std::move(v);
  }
  return {};
}

Result<void> LoadFile(OsReleaseFile& f, const std::string& file) {
  auto content = platform::ReadFile(file, kMaxReleaseFile);
  if (!content) {
    LOG_ERRORF("Unable to load file: {}", file);
    return Fail(content.error());
  }
  return Load(f, *content);
}

// Unlike the calls that fill an existing map, this gives the caller no partial result: on failure
// the pairs already read are dropped with `f`.
Result<OsReleaseFile> OsReleaseLoadFile(const std::string& filename) {
  OsReleaseFile f;
  if (auto r = LoadFile(f, filename); !r) return Fail(r.error());
  return f;
}

}  // namespace agent::sys
