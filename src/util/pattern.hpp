// Pattern: the small regular-expression matcher for the fixed patterns the agent applies to
// device files and tool output (interface blocks, route lines, key=value lines, image names, the
// VPN tools' answers).
//
// The syntax is the common Perl-like one, as far as those patterns need it: literal bytes and
// escaped punctuation, ".", classes ("[a-z0-9.]", "[^=]", with ranges), "\d \D \s \S \w \W",
// the greedy quantifiers "* + ?" on a single-byte atom, unquantified capturing groups, "^" and
// "$", and the inline flags "(?i)", "(?m)" and "(?s)" at the very start. Matching is leftmost,
// then by Perl's priority (greedy, backtracking), so a pattern finds what it finds in Perl. Bytes
// are bytes: any byte matches "." and negated classes, whatever the encoding.
//
// The texts are a few KiB at most; a match that takes more than a fixed number of steps is given
// up as no match, so no text can hold a caller for long.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace agent::util {

class Pattern {
 public:
  // Fails with a text naming what is wrong for a pattern outside the syntax above.
  static Result<Pattern> Compile(std::string_view pattern);

  // Group 0 (the whole match) and the numbered groups of the leftmost match that starts at or
  // after `from`; a group that took no part is an empty view. Nothing when there is no match.
  std::optional<std::vector<std::string_view>> Find(std::string_view text, size_t from = 0) const;

  // The number of capturing groups.
  size_t Groups() const { return groups_; }

 private:
  struct Item {
    enum Kind { kSet, kOpen, kClose, kLineStart, kLineEnd } kind = kSet;
    std::bitset<256> set{};  // kSet: the bytes it takes
    size_t min = 1, max = 1;  // kSet: how many times
    size_t group = 0;         // kOpen, kClose
  };
  class Matcher;

  std::vector<Item> items_;
  size_t groups_ = 0;
  bool multiline_ = false;
};

}  // namespace agent::util
