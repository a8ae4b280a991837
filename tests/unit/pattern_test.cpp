// The pattern matcher: the agent's own patterns on real tool output, the syntax it takes and
// refuses, and the same answers as RE2 (the matcher the agent used before) on many texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "util/pattern.hpp"

namespace agent::util {
namespace {

using Groups = std::vector<std::string>;

// A pattern that does not compile is recorded as a failure before nullopt is returned, so it
// cannot pass for an expected "no match". The groups are copied into strings, with the whole match
// at index 0.
std::optional<Groups> FindIn(std::string_view pattern, std::string_view text) {
  auto compiled = Pattern::Compile(pattern);
  EXPECT_TRUE(compiled) << pattern;
  if (!compiled) return std::nullopt;
  auto match = compiled->Find(text);
  if (!match) return std::nullopt;
  return Groups(match->begin(), match->end());
}

// The patterns the agent applies.
const char* const kInterface =
    R"((?ims)^([A-z]*\d).* HWaddr\s+([A-z0-9:]*).*inet addr:([0-9.]+).* Mask:([0-9.]+).* RX packets:([0-9.]+).*errors:([0-9.]+).* TX packets:([0-9.]+).*errors:([0-9.]+).* RX bytes:([0-9.]+) .* TX bytes:([0-9.]+))";
// The range A-z also covers the six ASCII characters between Z and a, among them the underscore.
// Without the m flag, ^ matches just at the start of the text, so the header row, which starts
// with a letter, does not match.
const char* const kRoute =
    R"((?is)^([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([UHGRDMAC!]+).* ([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([A-z]*\d).*)";
// The key cannot contain "=", so the split falls at the first one: "A==b" gives "A" and "=b".
const char* const kKeyValue = "^([^=]+)=(.*)$";
// Some character has to stand before "img". In "imgs/ fw.img" the first "img" has none, so the
// match starts later, at "fw.img".
const char* const kImage = R"((\S*.img))";

// The counters all differ, so a group that picked up a neighbour's number, such as the TX errors
// (7) for the RX errors (5), would show. The fields are spread over several lines, which the
// pattern crosses thanks to its s flag.
const char* const kEth0 =
    "eth0      Link encap:Ethernet  HWaddr 00:1A:2b:3C:4d:5E  \n"
    "          inet addr:192.168.2.1  Bcast:192.168.2.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:1234 errors:5 dropped:0 overruns:0 frame:0\n"
    "          TX packets:4321 errors:7 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:987654 (964.5 KiB)  TX bytes:456789 (446.0 KiB)\n";

TEST(Pattern, TheAgentsPatternsOnToolOutput) {
  struct Case {
    const char* pattern;
    std::string text;
    // Index 0 is a placeholder for the whole match and is not compared. Groups{""} therefore means
    // "must match, no group to check", and nullopt means "must not match".
    std::optional<Groups> want;
  };
  const std::vector<Case> cases = {
      {kInterface, kEth0,
       Groups{"", "eth0", "00:1A:2b:3C:4d:5E", "192.168.2.1", "255.255.255.0", "1234", "5", "4321", "7", "987654",
              "456789"}},
      // Case does not matter; a block without an address does not match.
      {kInterface, std::string("ETH1 hwADDR 00:11 INET ADDR:1.2.3.4 mask:1 rx packets:2 errors:3 tx packets:4 errors:5 rx bytes:6 x tx bytes:7"),
       Groups{"", "ETH1", "00:11", "1.2.3.4", "1", "2", "3", "4", "5", "6", "7"}},
      {kInterface, "lo        Link encap:Local Loopback\n          inet addr:127.0.0.1  Mask:255.0.0.0\n", std::nullopt},
      {kRoute, "0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0",
       Groups{"", "0.0.0.0", "192.168.1.1", "0.0.0.0", "UG", "0", "0", "0", "eth0"}},
      {kRoute, "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface", std::nullopt},
      {kKeyValue, "NAME=\"Debian GNU/Linux\"", Groups{"", "NAME", "\"Debian GNU/Linux\""}},
      {kKeyValue, "A==b", Groups{"", "A", "=b"}},
      {kKeyValue, "=value", std::nullopt},
      {kKeyValue, "no equals sign", std::nullopt},
      // The dot of ".img" stands for any byte but a line feed.
      {kImage, "a b.img cXimg", Groups{"", "b.img"}},
      {kImage, "imgs/ fw.img", Groups{"", "fw.img"}},
      {kImage, "x img", Groups{"", "x img"}},
      {"the .* service has been started\\.", "x the vpn bridge service has been started. y", Groups{""}},
      {"(?s)a.b", "a\nb", Groups{""}},
      {"a.b", "a\nb", std::nullopt},
      {"(?m)^b$", "a\nb\nc", Groups{""}},
      {"^b$", "a\nb\nc", std::nullopt},
      {"x(y?)z", "xz", Groups{"", ""}},
      {R"([\d\s]+)", "ab 12 3c", Groups{""}},
      {"[]a]+", "x]a]", Groups{""}},
      {"[^a-c]+", "abcdefa", Groups{""}},
  };
  for (const auto& c : cases) {
    auto got = FindIn(c.pattern, c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.pattern << " on " << c.text;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size()) << c.pattern;
    for (size_t i = 1; i < got->size(); ++i) EXPECT_EQ((*got)[i], (*c.want)[i]) << c.pattern << " group " << i;
  }
}

TEST(Pattern, WhatIsNotTakenIsAnError) {
  // Besides malformed patterns, the list holds constructs that are valid in other regex dialects,
  // such as a|b, a{2}, a+? and \b. They must fail at compile time, not be matched as something
  // else.
  for (const char* bad : {"(a", "a)", "[ab", "*a", "a**", "a+?", "a|b", "a{2}", "\\", "(?x)a", "(?i", "\\b", "[z-a]"}) {
    auto compiled = Pattern::Compile(bad);
    ASSERT_FALSE(compiled) << bad;
    EXPECT_THAT(compiled.error().text(), ::testing::HasSubstr("pattern")) << bad;
  }
}

// A pattern that would backtrack for ever on a text that does not match gives up as no match.
TEST(Pattern, EndlessBacktrackingEndsAsNoMatch) {
  // Ten greedy groups can share out 200 letters in more than 10^16 ways, and with no b in the text
  // each of them fails. The short text afterwards shows that the same pattern still matches when a
  // b is there.
  auto compiled = Pattern::Compile("^(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)(a*)b");
  ASSERT_TRUE(compiled);
  EXPECT_FALSE(compiled->Find(std::string(200, 'a')));
  EXPECT_TRUE(compiled->Find("aaab"));
}

// The same leftmost match and groups as RE2 in Latin-1 mode, on texts cut, doubled, reordered and
// retyped from real outputs.
TEST(Pattern, AgreesWithRe2) {
  struct Suite {
    const char* pattern;
    std::string base;  // a text that matches, which the rounds edit
    std::vector<std::string> tokens;
  };
  const std::vector<Suite> suites = {
      {kInterface, kEth0, {"eth0", " HWaddr ", "00:aa:1B", "inet addr:", "10.0.0.1", " Mask:", "255.0.0.0", " RX packets:", "12",
                    "errors:", "3", " TX packets:", " RX bytes:", " TX bytes:", " ", "\n", "x", "9", "Link encap"}},
      {kRoute, "0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0", {"0.0.0.0", "10.1.2.3", " ", "   ", "UG", "U", "H!", "eth0", "wlan1", "0", "1", "x", "\n"}},
      {kKeyValue, "PRETTY_NAME=\"Debian\"", {"A", "=", "b c", "\"", "'", " ", "x=y", "\t"}},
      {kImage, "boot.img fw.img x", {"fw", ".img", "Ximg", "img", " ", "a/b", "\n", ".", "i"}},
  };
  // The fixed seed gives the same texts on each run. The standard fixes the output of mt19937, and
  // taking remainders avoids the library distributions, whose results may differ between
  // platforms.
  std::mt19937 random(20261217);
  for (const auto& [pattern, base, tokens] : suites) {
    RE2::Options options(RE2::Latin1);
    const RE2 re(pattern, options);
    ASSERT_TRUE(re.ok()) << pattern;
    auto compiled = Pattern::Compile(pattern);
    ASSERT_TRUE(compiled) << pattern;
    const int groups = re.NumberOfCapturingGroups();
    // Groups() leaves out the whole match, as RE2's count does, hence the one extra slot in `want`
    // below.
    ASSERT_EQ(static_cast<size_t>(groups), compiled->Groups());
    int matched = 0;
    for (int round = 0; round < 3000; ++round) {
      // Tokens put in, bytes cut out, pieces doubled.
      std::string text = base;
      for (int edits = 1 + static_cast<int>(random() % 6); edits > 0; --edits) {
        // The position may equal the size, which makes an insert append and an erase remove
        // nothing. Adding 1 also keeps the remainder defined once the edits have emptied the text.
        const size_t at = random() % (text.size() + 1);
        switch (random() % 3) {
          case 0:
            text.insert(at, tokens[random() % tokens.size()]);
            break;
          case 1:
            text.erase(at, random() % 12);
            break;
          default:
            // A copy of up to 29 bytes goes in right before the original, which repeats fields and
            // so tests which of several candidates the greedy parts choose.
            text.insert(at, text.substr(at, random() % 30));
            break;
        }
      }
      std::vector<re2::StringPiece> want(static_cast<size_t>(groups) + 1);
      const bool found = re.Match(text, 0, text.size(), RE2::UNANCHORED, want.data(), groups + 1);
      const auto got = compiled->Find(text);
      // This also catches the matcher giving up on a text that RE2 does match, since giving up is
      // reported as no match.
      ASSERT_EQ(found, got.has_value()) << pattern << " on " << text;
      if (!found) continue;
      ++matched;
      for (size_t g = 0; g < want.size(); ++g) {
        // Offsets are compared as well as text, because a value like "0" occurs several times in a
        // route row and the wrong one would look equal. Empty groups are left out, as RE2 gives a
        // group that took no part a null pointer.
        if (!want[g].empty()) {
          ASSERT_EQ(want[g].data() - text.data(), (*got)[g].data() - text.data()) << pattern << " group " << g << " on " << text;
        }
        ASSERT_EQ(std::string(want[g]), std::string((*got)[g])) << pattern << " group " << g << " on " << text;
      }
    }
    // Guards against edits that spoil nearly all of the 3000 texts, when the two matchers would
    // agree on little but failures.
    EXPECT_GT(matched, 30) << pattern << ": too few texts matched to compare";
  }
}

}  // namespace
}  // namespace agent::util
