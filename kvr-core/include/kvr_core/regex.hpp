// Regular expressions over RE2: linear time in the length of the text whatever the
// pattern and the input (no backtracking anywhere), with the Unicode meanings that the
// system's patterns are written for:
//
//   \s  Unicode White_Space, exactly [\t\n\v\f\r\x{85}\p{Z}] (U+0085 and U+3000 included);
//       \S its complement
//   \d  Unicode decimal digits (\p{Nd}, not only 0-9); \D its complement
//   \w  Unicode word characters (Alphabetic, marks, \p{Nd}, \p{Pc}, Join_Control); \W
//   \b  a boundary between a Unicode word character and a non-word character or an end
//       of the text; \B its negation
//   (?i)  Unicode simple case folding
//   ^ $   the ends of the searched text only (a final line feed is not skipped), unless
//         (?m) is given: then also just after / just before every U+000A
//   .     every character but U+000A (U+000D included); [\s\S] is every character
//   *? +? ?? {n,m}?  lazy; matching is leftmost-first, as in backtracking engines
//
// These hold inside character classes too ([\s\d_] etc.). The rest of the syntax is
// RE2's (groups, (?:...), (?P<name>...), flags i m s U, \p{...}, \x{...}, \Q...\E);
// backreferences and lookaround do not exist.
//
// \b and \B: RE2's own boundaries are ASCII-only, so the wrapper resolves each one from
// the pattern itself. It accepts a boundary when the pattern fixes the kind (word or not)
// of the character on one side — the last character that can come before it, or
// `^` / `$` — and the other side is either fixed too (the boundary is then decided once)
// or is the text just outside the match, on every path: \bword\b, (?i)^help\b,
// \bcat\b|\bdog\b (each top-level alternative asking the same). The outside character
// is then consumed by a hidden group around the pattern and left out of the reported
// match. Other placements (next to `.` or `x?`, inside a repetition, on some
// alternatives only) are refused at compile time rather than answered wrongly.
//
// Texts are searched as UTF-8; invalid bytes match no character class. All positions
// are byte offsets into the searched text. A compiled Regex is immutable and may be
// shared by any number of threads; copies are cheap (shared).
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/result.hpp"

namespace kvr_core::regex {

// Byte range [start, end) of a match or group in the searched text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// One match: group 0 is the whole match; groups 1.. are the pattern's capture groups.
// Views point into the searched text, which must outlive the Match.
class Match {
 public:
  std::size_t start() const { return spans_[0]->start; }
  std::size_t end() const { return spans_[0]->end; }
  std::string_view str() const { return text_.substr(start(), end() - start()); }
  // Number of groups, group 0 included.
  std::size_t size() const { return spans_.size(); }
  // Group i's text; nullopt when it took no part in the match or does not exist.
  std::optional<std::string_view> group(std::size_t i) const;
  // Group i's text, or "" when it took no part.
  std::string_view group_or_empty(std::size_t i) const { return group(i).value_or(""); }
  std::optional<Span> span(std::size_t i) const;

 private:
  friend class Regex;
  friend class MatchIterator;
  std::string_view text_;
  std::vector<std::optional<Span>> spans_;
};

class Regex;

// Successive non-overlapping matches, leftmost-first, from the start of the text. An
// empty match directly at the end of the previous match is skipped.
class MatchIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Match;
  using difference_type = std::ptrdiff_t;
  using pointer = const Match*;
  using reference = const Match&;

  MatchIterator() = default;  // the end
  const Match& operator*() const { return *current_; }
  const Match* operator->() const { return &*current_; }
  MatchIterator& operator++();
  void operator++(int) { ++*this; }
  bool operator==(const MatchIterator& other) const {
    return current_.has_value() == other.current_.has_value() &&
           (!current_ || current_->spans_[0] == other.current_->spans_[0]);
  }

 private:
  friend class Regex;
  MatchIterator(const Regex* re, std::string_view text);
  const Regex* re_ = nullptr;
  std::string_view text_;
  std::optional<Match> current_;
};

struct Matches {
  MatchIterator first;
  MatchIterator begin() const { return first; }
  MatchIterator end() const { return {}; }
};

class Regex {
 public:
  // Translates and compiles a pattern. Errors are KvrError messages of the form
  // "regex parse error: <reason> in pattern `<pattern>`".
  static Result<Regex> compile(std::string_view pattern);
  // For patterns written into the program itself, which are known to be valid (tests
  // compile every one of them). An invalid one is a programming error: the process
  // stops with the compile error on standard error.
  static Regex fixed(std::string_view pattern);

  // The pattern as given.
  const std::string& pattern() const;
  // Number of capture groups, group 0 not counted.
  std::size_t capture_count() const;
  // Index of the first group with this name.
  std::optional<std::size_t> group_index(std::string_view name) const;

  // True when the pattern matches anywhere in the text.
  bool is_match(std::string_view text) const;
  // The leftmost-first match that starts at `from` or later; the text before `from` is
  // still seen by ^, \A and \b.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  // Only the bounds of that match. Cheaper than find() for patterns with groups: RE2
  // then needs no capture pass over the match, which matters on long matches.
  std::optional<Span> find_span(std::string_view text, std::size_t from = 0) const;
  Matches find_iter(std::string_view text) const;
  std::size_t count(std::string_view text) const;

  // Replaces the first `limit` matches (0: all). In `replacement`, $1 / ${1} insert a
  // group, $name / ${name} a named group (a group that took no part inserts nothing),
  // $$ a dollar sign; any other $ stands for itself.
  std::string replace(std::string_view text, std::string_view replacement,
                      std::size_t limit = 0) const;
  // The same with the replacement text used as it stands (no $ expansion).
  std::string replace_literal(std::string_view text, std::string_view replacement,
                              std::size_t limit = 0) const;
  // The same with each replacement computed from its match.
  std::string replace_with(std::string_view text,
                           const std::function<std::string(const Match&)>& replacement,
                           std::size_t limit = 0) const;

  struct Impl;

 private:
  friend class MatchIterator;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::optional<Match> next_match(std::string_view text, std::size_t from,
                                  std::optional<std::size_t> last_end) const;
  std::shared_ptr<const Impl> impl_;
};

// A pattern that matches `literal` exactly: every meta character is escaped.
std::string escape(std::string_view literal);

}  // namespace kvr_core::regex
