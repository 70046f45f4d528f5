// The pieces of the regex wrapper's pattern translation, shared by its files. Nothing
// here is part of the library's interface; kvr_core/regex.hpp is.
//
// Regex::compile turns a pattern written with Unicode meanings into RE2 patterns in
// four phases, each in its own file; a fifth runs the result:
//
//   1. unicode_classes.cpp  The Unicode sets behind \s \d \w (ICU, one Unicode version
//                           for the whole program), their RE2 bracket-class bodies, and
//                           the kind of a character or set: word (W) or non-word (N).
//   2. parse.cpp            The pattern read into a small Node tree, only as far as the
//                           later phases need: \s \d \w (in and outside brackets) become
//                           explicit Unicode classes at once; \b \B ^ $ \A \z become
//                           Assert nodes; every atom records the kinds it can consume.
//   3. boundaries.cpp       Every \b / \B resolved from the tree: which kinds can stand
//                           just before and just after it. Both sides fixed: decided once
//                           (dropped, or a class that matches nothing). One side fixed
//                           and the other outside the match: the condition falls on the
//                           one character before the match (or after it), and becomes a
//                           requirement on that context character, the same for every
//                           branch of the top alternation. Anything else is refused.
//   4. emit.cpp             The tree written back as RE2 text, and the hidden context
//                           groups that consume the character a requirement falls on.
//   5. ../regex.cpp         RE2 compiled around the emitted body; matching reports spans
//                           with the hidden groups taken off, so that matches and groups
//                           are those of the pattern as written. Consuming one context
//                           character at the very start or end of every path selects the
//                           same leftmost-first path a look-around would.
//
// Failure convention: phases 2 and 3 report an unacceptable pattern by throwing
// ParseError, which never leaves Regex::compile; it turns the reason into the
// "regex parse error: ..." KvrError. Phase 4 cannot fail; RE2's own refusals of the
// emitted text are reported the same way by compile.
#pragma once

#include <unicode/uniset.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvr_core::regex::detail {

// ---- Phase 1: Unicode sets and character kinds -----------------------------------------

// Unicode White_Space, decimal digits (\p{Nd}), and word characters (Alphabetic, marks,
// decimal digits, connector punctuation, Join_Control). Built once, frozen, shared.
const icu::UnicodeSet& white_space_set();
const icu::UnicodeSet& digit_set();
const icu::UnicodeSet& word_set();

// A mutable copy (copies of a frozen set stay frozen and ignore changes).
icu::UnicodeSet thawed(const icu::UnicodeSet& set);

// The inside of an RE2 bracket class for each set and its complement.
struct ClassBodies {
  std::string space, not_space, digit, not_digit, word, not_word;
};
const ClassBodies& bodies();

// Bit set of what can stand on one side of a position.
using Sides = std::uint8_t;
constexpr Sides W = 1;  // a word character
constexpr Sides N = 2;  // a non-word character (or, looking outward, an end of the text)
constexpr Sides E = 4;  // nothing consumed: look further
constexpr Sides O = 8;  // outside the match

Sides kinds_of_set(const icu::UnicodeSet& set);
Sides kinds_of_char(UChar32 c);

// ---- Phase 2: the tree -----------------------------------------------------------------

enum class Kind { Atom, Assert, Flags, Concat, Alt, Group, Repeat };
enum class Anchor { LineStart, LineEnd, TextStart, TextEnd, Boundary, NotBoundary };

struct Node {
  Kind kind = Kind::Atom;
  std::string text;     // Atom: RE2 text; Group: opening text; Repeat: operator; Flags
  Sides kinds = W | N;  // Atom: kinds of character it can consume
  Anchor anchor = Anchor::LineStart;
  int min = 0, max = -1;  // Repeat (max -1: unbounded)
  std::vector<std::unique_ptr<Node>> kids;
  Node* parent = nullptr;
};

// Why a pattern is refused; thrown by phases 2 and 3, caught only by Regex::compile.
struct ParseError {
  std::string reason;
};

// The pattern's tree: an Alt root whose kids are Concats. Throws ParseError.
std::unique_ptr<Node> parse(std::string_view pattern);

// ---- Phase 3: boundaries ---------------------------------------------------------------

// Allowed kinds of a context character: word, non-word, or none (text end/start).
using Context = std::uint8_t;
constexpr Context CW = 1, CN = 2, CEND = 4, CALL = 7;

// What the character just before the match (lead) and just after it (trail) must be.
struct EdgeContexts {
  Context lead = CALL;
  Context trail = CALL;
};

// Rewrites every \b / \B Assert of the tree in place (its text becomes "(?:)" or a
// class that matches nothing) and returns the requirements left on the context
// characters. Throws ParseError for a boundary it cannot decide.
EdgeContexts resolve_boundaries(Node& root);

// ---- Phase 4: RE2 text -----------------------------------------------------------------

// The tree as RE2 pattern text.
std::string emit(const Node& root);
// The hidden group that consumes a context character meeting c ("" when c asks nothing).
// at_start: before the match (\A stands for the text's start), else after it (\z).
// allow_text_edge: the text's edge may stand in for a non-word character.
std::string context_text(Context c, bool at_start, bool allow_text_edge);

}  // namespace kvr_core::regex::detail
