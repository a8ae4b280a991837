/*
 * Turns a pattern into a flat list of items and searches text with it by backtracking. Compile
 * reads the pattern once from left to right: each byte, escape or class becomes a 256-bit set with
 * a repeat range, while groups and anchors become items that take no byte. Find builds a fresh
 * Matcher for each search, so the compiled pattern stays unchanged. The Matcher tries start
 * positions in turn; Match and Try call each other to advance by one item, sharing the failure
 * table, the group marks and the step count across all starts.
 */
#include "util/pattern.hpp"

#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace agent::util {

namespace {

// Serves both as the upper repeat limit of * and + and as the mark for a group position not set
// yet.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
// Steps of one Find before it gives up (a few thousand are usual).
constexpr size_t kStepBudget = 2'000'000;

using Set = std::bitset<256>;

// Case folding happens here, while compiling, so the matcher only tests bits and knows nothing of
// case.
void AddByte(Set& set, unsigned char c, bool icase) {
  set.set(c);
  if (icase && std::isalpha(c)) {
    set.set(static_cast<unsigned char>(std::tolower(c)));
    set.set(static_cast<unsigned char>(std::toupper(c)));
  }
}

// The class of "\d", "\s", "\w" (and their negations, upper case); nothing for other escapes.
std::optional<Set> EscapeClass(char e) {
  Set set;
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(e)));
  for (int c = 0; c < 256; ++c) {
    const bool in = lower == 'd'   ? (c >= '0' && c <= '9')
                    : lower == 's' ? (c == ' ' || (c >= '\t' && c <= '\r'))
                    : lower == 'w' ? (std::isalnum(c) != 0 && c < 128) || c == '_'
                                   : false;
    if (in) set.set(static_cast<size_t>(c));
  }
  if (lower != 'd' && lower != 's' && lower != 'w') return std::nullopt;
  if (e != lower) set.flip();
  return set;
}

}  // namespace

Result<Pattern> Pattern::Compile(std::string_view p) {
  Pattern out;
  bool icase = false, dotall = false;
  size_t i = 0;
  auto bad = [&](std::string_view what) { return Fail(fmt::format("pattern \"{}\": {} at {}", p, what, i)); };
  if (p.starts_with("(?")) {
    const size_t close = p.find(')');
    if (close == std::string_view::npos) return bad("unclosed flags");
    // Only flag letters may stand before the first closing bracket, so (?:a) fails here on the
    // colon.
    for (char f : p.substr(2, close - 2)) {
      if (f == 'i') {
        icase = true;
      } else if (f == 'm') {
        out.multiline_ = true;
      } else if (f == 's') {
        dotall = true;
      } else {
        return bad("unknown flag");
      }
    }
    i = close + 1;
  }
  std::vector<size_t> open;  // groups not closed yet
  while (i < p.size()) {
    const char c = p[i++];
    Item item;
    switch (c) {
      case '(':
        item.kind = Item::kOpen;
        item.group = ++out.groups_;
        open.push_back(item.group);
        out.items_.push_back(item);
        continue;
      case ')':
        if (open.empty()) return bad("unmatched )");
        item.kind = Item::kClose;
        item.group = open.back();
        open.pop_back();
        out.items_.push_back(item);
        continue;
      case '^':
        item.kind = Item::kLineStart;
        out.items_.push_back(item);
        continue;
      case '$':
        item.kind = Item::kLineEnd;
        out.items_.push_back(item);
        continue;
      case '*':
      case '+':
      case '?':
      case '|':
      case '{':
        // Quantifiers after an atom are consumed further down, so a *, + or ? seen here stands
        // first, or follows a group bracket, an anchor or another quantifier.
        return bad("unsupported or misplaced operator");
      case '.':
        item.set.set();
        if (!dotall) item.set.reset('\n');
        break;
      case '\\': {
        if (i == p.size()) return bad("trailing backslash");
        const char e = p[i++];
        if (auto set = EscapeClass(e)) {
          item.set = *set;
        } else if (std::isalnum(static_cast<unsigned char>(e))) {
          return bad("unsupported escape");
        } else {
          AddByte(item.set, static_cast<unsigned char>(e), icase);
        }
        break;
      }
      case '[': {
        bool negate = false;
        if (i < p.size() && p[i] == '^') {
          negate = true;
          ++i;
        }
        bool first = true;
        for (;;) {
          if (i >= p.size()) return bad("unclosed class");
          char a = p[i++];
          // A ] directly after [ or [^ is a literal member, so []a] takes ] and a.
          if (a == ']' && !first) break;
          first = false;
          if (a == '\\') {
            if (i >= p.size()) return bad("trailing backslash");
            const char e = p[i++];
            if (auto set = EscapeClass(e)) {
              item.set |= *set;
              continue;
            }
            a = e;
          }
          // A - just before the closing ] is a plain byte: [a-] takes a and -, while [a-c] takes
          // a, b and c.
          if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            const char b = p[i + 1];
            i += 2;
            if (static_cast<unsigned char>(b) < static_cast<unsigned char>(a)) return bad("bad range");
            // The counter is an int because an unsigned char would wrap after 255 and never end a
            // range reaching that byte.
            for (int x = static_cast<unsigned char>(a); x <= static_cast<unsigned char>(b); ++x) {
              AddByte(item.set, static_cast<unsigned char>(x), icase);
            }
          } else {
            AddByte(item.set, static_cast<unsigned char>(a), icase);
          }
        }
        // Flipping comes after case folding, so with (?i) the class [^a] refuses both a and A.
        if (negate) item.set.flip();
        break;
      }
      default:
        AddByte(item.set, static_cast<unsigned char>(c), icase);
        break;
    }
    if (i < p.size() && (p[i] == '*' || p[i] == '+' || p[i] == '?')) {
      item.min = p[i] == '+' ? 1 : 0;
      item.max = p[i] == '?' ? 1 : kUnbounded;
      ++i;
      if (i < p.size() && (p[i] == '?' || p[i] == '+')) return bad("unsupported quantifier");
    }
    out.items_.push_back(item);
  }
  if (!open.empty()) return bad("unclosed (");
  return out;
}

class Pattern::Matcher {
 public:
  Matcher(const Pattern& p, std::string_view text)
      : p_(p),
        text_(text),
        starts_(p.groups_ + 1, kUnbounded),
        ends_(p.groups_ + 1, kUnbounded),
        failed_(p.items_.size() * (text.size() + 1)) {}

  std::optional<std::vector<std::string_view>> From(size_t from) {
    for (size_t start = from; start <= text_.size() && steps_ < kStepBudget; ++start) {
      if (Match(0, start)) {
        std::vector<std::string_view> groups(p_.groups_ + 1);
        groups[0] = text_.substr(start, end_ - start);
        for (size_t g = 1; g <= p_.groups_; ++g) {
          if (starts_[g] != kUnbounded && ends_[g] != kUnbounded) groups[g] = text_.substr(starts_[g], ends_[g] - starts_[g]);
        }
        return groups;
      }
    }
    return std::nullopt;
  }

 private:
  // Whether the items from `at` on match the text from `pos` on; the recursion is as deep as
  // the pattern is long, never as the text. Without back-references that answer depends on `at`
  // and `pos` alone, so a failure is remembered and never tried again: a search takes at most
  // items × text length tries, however the pattern backtracks.
  bool Match(size_t at, size_t pos) {
    if (++steps_ > kStepBudget) return false;
    if (at == p_.items_.size()) {
      end_ = pos;
      return true;
    }
    // One row of text length + 1 cells per item: with 3 items and a text of 4 bytes, item 2 at
    // position 4 has cell 2 * 5 + 4 = 14, the last of 15.
    const size_t memo = at * (text_.size() + 1) + pos;
    if (failed_[memo]) return false;
    if (Try(at, pos)) return true;
    failed_[memo] = true;
    return false;
  }

  bool Try(size_t at, size_t pos) {
    const Item& item = p_.items_[at];
    switch (item.kind) {
      case Item::kOpen:
      case Item::kClose: {
        auto& mark = item.kind == Item::kOpen ? starts_ : ends_;
        const size_t saved = mark[item.group];
        mark[item.group] = pos;
        if (Match(at + 1, pos)) return true;
        // Undo the mark so that an abandoned path leaves no trace in the groups.
        mark[item.group] = saved;
        return false;
      }
      case Item::kLineStart:
        // Positions count from the start of the whole text, so ^ does not match merely because a
        // search begins at a later offset.
        return (pos == 0 || (p_.multiline_ && text_[pos - 1] == '\n')) && Match(at + 1, pos);
      case Item::kLineEnd:
        return (pos == text_.size() || (p_.multiline_ && text_[pos] == '\n')) && Match(at + 1, pos);
      case Item::kSet:
        break;
    }
    size_t count = 0;
    while (count < item.max && pos + count < text_.size() &&
           item.set.test(static_cast<unsigned char>(text_[pos + count]))) {
      ++count;
    }
    if (count < item.min) return false;
    // With count 3 and min 1 the body sees k = 3, 2, 1. The test comes before the decrement, so
    // the body never sees a wrapped k when min is 0.
    for (size_t k = count + 1; k-- > item.min;) {  // greedy: the longest run first
      if (Match(at + 1, pos + k)) return true;
      if (steps_ > kStepBudget) return false;
    }
    return false;
  }

  const Pattern& p_;
  const std::string_view text_;
  std::vector<size_t> starts_, ends_;
  size_t end_ = 0;
  size_t steps_ = 0;
  std::vector<bool> failed_;  // (item, position) pairs known not to match
};

std::optional<std::vector<std::string_view>> Pattern::Find(std::string_view text, size_t from) const {
  // An offset equal to the text length is allowed and leaves only an empty match to find. The
  // views returned point into the text, so the caller must keep it alive while using them.
  if (from > text.size()) return std::nullopt;
  return Matcher(*this, text).From(from);
}

}  // namespace agent::util
