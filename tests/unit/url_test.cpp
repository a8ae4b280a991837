/*
 * Checks the URL helpers against fixed tables and single examples. Accepted URLs are compared part
 * by part, and refused ones by the complete error text, so the wording of the messages is pinned
 * as well. The other tests cover joining a host and port, telling IP literals from names, and
 * escaping query values. The tests share no state, so a new URL case only needs a new row in the
 * right table.
 */
#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace agent::platform {
namespace {

TEST(ParseUrl, Parts) {
  struct Case {
    std::string_view url;
    Url expected;  // scheme, host, port, path, target
  } cases[] = {
      // Management and stream links: the defaults for ws and wss are the link's business.
      {"wss://gw.example.com/manager", {"wss", "gw.example.com", "", "/manager", "/manager"}},
      {"wss://127.0.0.1:8443/manager?x=1", {"wss", "127.0.0.1", "8443", "/manager", "/manager?x=1"}},
      {"wss://[::1]:9000/manager", {"wss", "::1", "9000", "/manager", "/manager"}},
      {"wss://[fe80::1%25eth0]/m", {"wss", "fe80::1%eth0", "", "/m", "/m"}},
      {"wss://host", {"wss", "host", "", "", "/"}},
      {"wss://host?x=1#frag", {"wss", "host", "", "", "/?x=1"}},
      {"WS://user:pw@host:/a%20b/c?q=%41", {"ws", "host", "", "/a b/c", "/a%20b/c?q=%41"}},
      {"https://host/manager", {"https", "host", "", "/manager", "/manager"}},
      // No scheme: a path, or an authority after "//".
      {"host/manager", {"", "", "", "host/manager", "host/manager"}},
      {"//localhost:9000", {"", "localhost", "9000", "", "/"}},
      {"///only/path", {"", "", "", "///only/path", "///only/path"}},
      {"", {"", "", "", "", "/"}},
      // Listening addresses.
      {"unix:///var/run/agent.sock", {"unix", "", "", "/var/run/agent.sock", "/var/run/agent.sock"}},
      {"UNIX:///run/a%20b.sock?x#y", {"unix", "", "", "/run/a b.sock", "/run/a%20b.sock?x"}},
      {"tcp://127.0.0.1:8080", {"tcp", "127.0.0.1", "8080", "", "/"}},
      {"tcp://[::1]:80/", {"tcp", "::1", "80", "/", "/"}},
      {"mailto:someone@example.com", {"mailto", "", "", "", "/"}},  // opaque: no path
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    // An ASSERT, because the lines below dereference the result; the first URL that fails to parse
    // ends the test and later rows do not run.
    ASSERT_TRUE(u) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.expected.scheme) << c.url;
    EXPECT_EQ(u->host, c.expected.host) << c.url;
    EXPECT_EQ(u->port, c.expected.port) << c.url;
    EXPECT_EQ(u->path, c.expected.path) << c.url;
    EXPECT_EQ(u->target, c.expected.target) << c.url;
  }
}

// Each row holds only the reason; the loop puts the common prefix with the quoted URL in front of
// it.
TEST(ParseUrl, Errors) {
  struct Case {
    std::string_view url;
    std::string_view reason;
  } cases[] = {
      {"wss://host:port/manager", R"(invalid port ":port" after host)"},
      {"tcp://127.0.0.1:http2", R"(invalid port ":http2" after host)"},
      {"wss://[::1]x/m", R"(invalid port "x" after host)"},
      {"wss://[::1/m", "missing ']' in host"},
      {"wss://a b/m", R"(invalid character " " in host name)"},
      {"wss://h%zz/m", R"(invalid URL escape "%zz")"},
      {"unix:///tmp/%zz", R"(invalid URL escape "%zz")"},
      {"unix:///tmp/%4", R"(invalid URL escape "%4")"},
      {"://host/m", "missing protocol scheme"},
      {"127.0.0.1:8080", "first path segment in URL cannot contain colon"},
      {"wss://host/\n", "net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_FALSE(u) << c.url;
    // The URL is inserted as it is, so the row ending in a newline expects a raw newline inside
    // the message.
    EXPECT_EQ(u.error().text(), fmt::format("parse \"{}\": {}", c.url, c.reason));
  }
}

// A host with colons gets brackets, and without a port there is no trailing colon; an empty host
// still gives ":0".
TEST(Url, HostPortAndIpLiterals) {
  EXPECT_EQ(HostPort({.host = "::1", .port = "80"}), "[::1]:80");
  EXPECT_EQ(HostPort({.host = "127.0.0.1", .port = "8080"}), "127.0.0.1:8080");
  EXPECT_EQ(HostPort({.host = "gw.example.com"}), "gw.example.com");
  EXPECT_EQ(HostPort({.host = "", .port = "0"}), ":0");

  for (std::string_view ip : {"127.0.0.1", "::1", "fe80::1%eth0", "2001:db8::8a2e:370:7334"}) {
    EXPECT_TRUE(IsIpLiteral(ip)) << ip;
  }
  // Near misses: three numbers instead of four, a zone on an IPv4 address, and "::" used twice.
  for (std::string_view name : {"", "localhost", "gw.example.com", "1.2.3", "127.0.0.1%eth0", "::1::2"}) {
    EXPECT_FALSE(IsIpLiteral(name)) << name;
  }
}

// A query value cannot end itself or add a parameter: everything but the unreserved bytes is
// percent-encoded, multi-byte characters byte by byte.
TEST(Url, QueryEscape) {
  EXPECT_EQ(QueryEscape("SN-0001_a.b~"), "SN-0001_a.b~");
  // A space becomes %20 and not "+".
  EXPECT_EQ(QueryEscape("a&streamId=x#y z/?%"), "a%26streamId%3Dx%23y%20z%2F%3F%25");
  EXPECT_EQ(QueryEscape("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(QueryEscape(""), "");
}

}  // namespace
}  // namespace agent::platform
