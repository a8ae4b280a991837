/*
 * Turns the text of a URL into its parts by cutting string views, and copies only what ends up in
 * the result. ParseUrl bounds the length and then runs a Parser once, which removes the fragment,
 * the scheme, the query and the authority in that order, so that each step sees only what the
 * earlier ones left. The order matters: a ':', '@' or '/' inside the query must not be taken for a
 * separator of the host or path. The first step that fails ends the parse with its error. The free
 * functions after the parser test for address literals, put host and port together again and
 * escape query values.
 */
#include "platform/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace agent::platform {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit, so that Unescape can test both digits with one sign
// check.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host name may hold as they are (besides "%" escapes and bytes above 0x7f).
bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// "" or ":" followed by digits only.
bool IsOptionalPort(std::string_view colon_port) {
  // A lone ":" passes as well, since there is nothing after it to check; Host then leaves the port
  // empty, as if none had been given.
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Good for one Parse call, which moves the result out. It keeps a view of the URL, so the text
// must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view url) : url_(url) {}

  Result<Url> Parse() {
    // Read as unsigned, or bytes from 0x80 up could be negative and count as control characters.
    for (const unsigned char c : url_) {
      if (c < 0x20 || c == 0x7f) return Bad("net/url: invalid control character in URL");
    }
    std::string_view rest = url_.substr(0, url_.find('#'));

    auto scheme = Scheme(rest);
    if (!scheme) return Fail(scheme.error());
    out_.scheme = std::move(*scheme);

    std::string_view query;
    bool has_query = false;
    // Only the first '?' splits: "/a?b?c" has the query "b?c". The flag keeps a bare "?" apart
    // from no query at all, so "/a?" keeps its '?' in the target.
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      has_query = true;
    }

    if (!rest.starts_with('/')) {
      if (!out_.scheme.empty()) {  // scheme:opaque carries no path
        // Built, not assigned from the literal: GCC 12's optimiser warns wrongly of overlapping
        // copies in the literal's assignment here (a warning it no longer gives from GCC 13).
        out_.target = std::string(1, '/');
        return std::move(out_);
      }
      // Reached when no scheme was found: "1a:b/c" fails here, while "a/b:c" passes because its
      // colon comes after the first slash.
      if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return Bad("first path segment in URL cannot contain colon");
      }
    }

    if ((!out_.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
      rest.remove_prefix(2);
      const size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      // The last '@' ends the user information, so "a@b@host" leaves "host".
      if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      if (auto ok = Host(authority); !ok) return Fail(ok.error());
    }

    // Only the path is decoded; the target keeps the raw text. "/a%20b?x" gives the path "/a b"
    // and the target "/a%20b?x".
    auto path = Unescape(rest, false);
    if (!path) return Fail(path.error());
    out_.path = std::move(*path);
    out_.target = rest.empty() ? "/" : std::string(rest);
    if (has_query) out_.target.append("?").append(query);
    return std::move(out_);
  }

 private:
  // Returns the bare unexpected value, which converts to whichever Result type the calling method
  // has.
  std::unexpected<Error> Bad(std::string_view reason) const {
    return Fail(fmt::format("parse \"{}\": {}", url_, reason));
  }

  // Takes "scheme:" off the front, when there is one.
  Result<std::string> Scheme(std::string_view& rest) const {
    for (size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if (IsAlpha(c)) continue;
      if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
        if (i == 0) return "";
        continue;
      }
      if (c != ':') return "";
      if (i == 0) return Bad("missing protocol scheme");
      std::string scheme(rest.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return "";
  }

  // host, host:port, [v6] or [v6]:port.
  Result<void> Host(std::string_view authority) {
    std::string_view host = authority;
    std::string_view colon_port;
    if (authority.starts_with('[')) {
      const size_t close = authority.rfind(']');
      if (close == std::string_view::npos) return Bad("missing ']' in host");
      // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1"
      // and ":80" remains. Other text after the bracket fails the port check.
      host = authority.substr(1, close - 1);
      colon_port = authority.substr(close + 1);
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      colon_port = authority.substr(colon);
    }
    if (!IsOptionalPort(colon_port)) return Bad(fmt::format("invalid port \"{}\" after host", colon_port));
    // Decoded after the split, so an escaped "%3A" in the host is never taken for the colon before
    // a port.
    auto decoded = Unescape(host, true);
    if (!decoded) return Fail(decoded.error());
    out_.host = std::move(*decoded);
    if (!colon_port.empty()) out_.port = colon_port.substr(1);
    return {};
  }

  // Decodes "%XX" escapes; a host name also may not hold characters that need escaping.
  Result<std::string> Unescape(std::string_view text, bool host) const {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '%') {
        // An escape cut short by the end of the text counts as a bad digit, so "%4" is refused
        // without reading past the end.
        const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Bad(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The loop's own step then passes the '%' and
        // the two added here pass the digits.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (host && static_cast<unsigned char>(c) < 0x80 && !IsHostChar(c)) {
        return Bad(fmt::format("invalid character \"{}\" in host name", c));
      }
      out.push_back(c);
    }
    return out;
  }

  std::string_view url_;
  Url out_;
};

}  // namespace

Result<Url> ParseUrl(std::string_view url) {
  if (url.size() > kMaxUrl) return Fail(fmt::format("parse URL: {} bytes, more than {}", url.size(), kMaxUrl));
  return Parser(url).Parse();
}

bool IsIpLiteral(std::string_view host) {
  // The zone is cut off because inet_pton takes none, and the copy supplies the terminating zero
  // it needs.
  const std::string text(host.substr(0, host.find('%')));
  if (text.empty()) return false;
  in6_addr address;
  // An in6_addr has ample room for the four bytes of an IPv4 address. A zone rules IPv4 out.
  if (host.find('%') == std::string_view::npos && ::inet_pton(AF_INET, text.c_str(), &address) == 1) return true;
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::string HostPort(const Url& url) {
  // Only an IPv6 host holds a colon in the usual case, and Url stores it without brackets: "::1"
  // with port "80" becomes "[::1]:80".
  std::string out = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!url.port.empty()) out.append(":").append(url.port);
  return out;
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that the shift and the mask both give an index from 0 to 15: a space, 0x20,
  // becomes "%20".
  for (unsigned char c : value) {
    if (IsAlpha(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace agent::platform
