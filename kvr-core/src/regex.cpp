#include "kvr_core/regex.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

// How the translation works. The pattern is parsed into a small tree, only as far as
// needed to (1) rewrite \s \d \w (and their negations) into explicit Unicode classes,
// in and outside brackets, and (2) resolve every \b / \B: for each one we compute which
// kinds of character (word W, non-word N) can stand just before and just after it, from
// the pattern itself. When both kinds are fixed, the boundary is decided once (dropped,
// or replaced by a class that matches nothing). When one side is fixed and the other is
// outside the match, the condition concerns the single character before the match start
// (or after its end); the emitted pattern then consumes that character in a hidden
// group around the user's pattern, and the reported match excludes it. Consuming one
// context character at the very start or end of every path selects exactly the same
// leftmost-first path as a look-around would, so matches and groups are unchanged.
// Anything else is refused.

namespace kvr_core::regex {

namespace {

// ---- Unicode sets (ICU: one Unicode version for the whole program) -------------------

// Built once, kept for the life of the process, read-only (frozen) once shared.
const icu::UnicodeSet* build_set(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto* set = new icu::UnicodeSet(icu::UnicodeString(pattern, -1, US_INV), status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "kvr_core::regex: ICU set %s: %s\n", pattern, u_errorName(status));
    std::abort();
  }
  set->freeze();
  return set;
}

const icu::UnicodeSet& white_space_set() {
  static const icu::UnicodeSet* set = build_set("[:White_Space:]");
  return *set;
}
const icu::UnicodeSet& digit_set() {
  static const icu::UnicodeSet* set = build_set("[:Nd:]");
  return *set;
}
// Unicode word characters: Alphabetic, marks, decimal digits, connector punctuation,
// Join_Control.
const icu::UnicodeSet& word_set() {
  static const icu::UnicodeSet* set =
      build_set("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
  return *set;
}

// A mutable copy (copies of a frozen set stay frozen and ignore changes).
icu::UnicodeSet thawed(const icu::UnicodeSet& set) {
  icu::UnicodeSet copy;
  copy.addAll(set);
  return copy;
}

bool is_word(UChar32 c) { return word_set().contains(c) != 0; }

void append_code_point(std::string& out, UChar32 c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
  out += buffer;
}

// The ranges of a set as the inside of an RE2 bracket class; surrogates left out.
std::string class_body(const icu::UnicodeSet& source, bool complement) {
  icu::UnicodeSet set = thawed(source);
  if (complement) set.complement();
  set.remove(0xD800, 0xDFFF);
  std::string out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 a = set.getRangeStart(i);
    const UChar32 b = set.getRangeEnd(i);
    append_code_point(out, a);
    if (b != a) {
      out += '-';
      append_code_point(out, b);
    }
  }
  return out;
}

struct ClassBodies {
  std::string space, not_space, digit, not_digit, word, not_word;
};

const ClassBodies& bodies() {
  static const ClassBodies b{
      class_body(white_space_set(), false), class_body(white_space_set(), true),
      class_body(digit_set(), false),       class_body(digit_set(), true),
      class_body(word_set(), false),        class_body(word_set(), true),
  };
  return b;
}

// ---- Character kinds -------------------------------------------------------------------

// Bit set of what can stand on one side of a position.
using Sides = std::uint8_t;
constexpr Sides W = 1;  // a word character
constexpr Sides N = 2;  // a non-word character (or, looking outward, an end of the text)
constexpr Sides E = 4;  // nothing consumed: look further
constexpr Sides O = 8;  // outside the match

Sides kinds_of_set(const icu::UnicodeSet& set) {
  Sides s = 0;
  if (!word_set().containsNone(set)) s |= W;
  icu::UnicodeSet rest = thawed(set);
  rest.removeAll(word_set());
  rest.remove(0xD800, 0xDFFF);
  if (!rest.isEmpty()) s |= N;
  return s;
}

Sides kinds_of_char(UChar32 c) { return is_word(c) ? W : N; }

// ---- Tree ------------------------------------------------------------------------------

enum class Kind { Atom, Assert, Flags, Concat, Alt, Group, Repeat };
enum class Anchor { LineStart, LineEnd, TextStart, TextEnd, Boundary, NotBoundary };

struct Node {
  Kind kind = Kind::Atom;
  std::string text;   // Atom: RE2 text; Group: opening text; Repeat: operator; Flags
  Sides kinds = W | N;  // Atom: kinds of character it can consume
  Anchor anchor = Anchor::LineStart;
  int min = 0, max = -1;  // Repeat (max -1: unbounded)
  std::vector<std::unique_ptr<Node>> kids;
  Node* parent = nullptr;
};

std::unique_ptr<Node> make(Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

Node* adopt(Node* parent, std::unique_ptr<Node> kid) {
  kid->parent = parent;
  parent->kids.push_back(std::move(kid));
  return parent->kids.back().get();
}

struct ParseError {
  std::string reason;
};

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::unique_ptr<Node> parse() {
    auto root = parse_alt();
    if (pos_ < p_.size()) throw ParseError{"unopened group"};
    return root;
  }

 private:
  bool at_end() const { return pos_ >= p_.size(); }
  char peek(std::size_t k = 0) const { return pos_ + k < p_.size() ? p_[pos_ + k] : '\0'; }

  UChar32 next_code_point() {
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos_);
    U8_NEXT(reinterpret_cast<const uint8_t*>(p_.data()), i, static_cast<int32_t>(p_.size()), c);
    if (c < 0) throw ParseError{"invalid UTF-8"};
    pos_ = static_cast<std::size_t>(i);
    return c;
  }

  std::unique_ptr<Node> parse_alt() {
    auto alt = make(Kind::Alt);
    adopt(alt.get(), parse_concat());
    while (peek() == '|' && !at_end()) {
      ++pos_;
      adopt(alt.get(), parse_concat());
    }
    return alt;
  }

  std::unique_ptr<Node> parse_concat() {
    auto cat = make(Kind::Concat);
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (repeat_ahead()) {
        if (cat->kids.empty() || cat->kids.back()->kind == Kind::Flags)
          throw ParseError{"missing argument to repetition operator"};
        auto rep = make(Kind::Repeat);
        std::unique_ptr<Node> operand = std::move(cat->kids.back());
        cat->kids.pop_back();
        parse_repeat_operator(*rep);
        adopt(rep.get(), std::move(operand));
        adopt(cat.get(), std::move(rep));
        continue;
      }
      parse_atom(cat.get());
    }
    return cat;
  }

  // True when a repetition operator starts here ("{" only in a valid {n}, {n,}, {n,m}).
  bool repeat_ahead() const {
    const char c = peek();
    if (c == '*' || c == '+' || c == '?') return true;
    if (c != '{') return false;
    int lo, hi;
    std::size_t len;
    return scan_braces(lo, hi, len);
  }

  bool scan_braces(int& lo, int& hi, std::size_t& len) const {
    std::size_t i = pos_ + 1;
    auto digits = [&](int& v) {
      std::size_t start = i;
      long value = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        value = value * 10 + (p_[i] - '0');
        if (value > 100000) value = 100000;
        ++i;
      }
      v = static_cast<int>(value);
      return i > start;
    };
    if (!digits(lo)) return false;
    hi = lo;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (!digits(hi)) hi = -1;
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    len = i + 1 - pos_;
    return true;
  }

  void parse_repeat_operator(Node& rep) {
    const char c = peek();
    std::size_t len = 1;
    if (c == '*') {
      rep.min = 0, rep.max = -1;
    } else if (c == '+') {
      rep.min = 1, rep.max = -1;
    } else if (c == '?') {
      rep.min = 0, rep.max = 1;
    } else {
      scan_braces(rep.min, rep.max, len);
    }
    rep.text = std::string(p_.substr(pos_, len));
    pos_ += len;
    if (peek() == '?' && !at_end()) {
      rep.text += '?';
      ++pos_;
    }
  }

  void parse_atom(Node* cat) {
    const char c = peek();
    if (c == '(') return parse_group(cat);
    if (c == '[') return add_atom(cat, parse_class());
    if (c == '\\') return parse_escape(cat);
    if (c == '.') {
      ++pos_;
      return add_atom(cat, ".", W | N);
    }
    if (c == '^' || c == '$') {
      ++pos_;
      auto a = make(Kind::Assert);
      a->anchor = c == '^' ? Anchor::LineStart : Anchor::LineEnd;
      a->text = std::string(1, c);
      adopt(cat, std::move(a));
      return;
    }
    const std::size_t start = pos_;
    const UChar32 cp = next_code_point();
    add_atom(cat, std::string(p_.substr(start, pos_ - start)), kinds_of_char(cp));
  }

  void add_atom(Node* cat, std::string text, Sides kinds) {
    auto a = make(Kind::Atom);
    a->text = std::move(text);
    a->kinds = kinds;
    adopt(cat, std::move(a));
  }
  void add_atom(Node* cat, std::pair<std::string, Sides> atom) {
    add_atom(cat, std::move(atom.first), atom.second);
  }

  void parse_group(Node* cat) {
    ++pos_;  // (
    auto group = make(Kind::Group);
    if (peek() == '?') {
      ++pos_;
      if (peek() == 'P' && peek(1) == '<') {
        ++pos_;
        group->text = "(?P" + read_group_name();
      } else if (peek() == '<') {
        group->text = "(?P" + read_group_name();
      } else {
        std::string flags;
        while (!at_end() && peek() != ')' && peek() != ':') {
          const char f = peek();
          if (f != 'i' && f != 'm' && f != 's' && f != 'U' && f != '-')
            throw ParseError{"invalid or unsupported group syntax"};
          flags += f;
          ++pos_;
        }
        if (at_end()) throw ParseError{"missing closing )"};
        if (peek() == ')') {  // (?flags): applies to the rest of the enclosing group
          ++pos_;
          auto f = make(Kind::Flags);
          f->text = "(?" + flags + ")";
          adopt(cat, std::move(f));
          return;
        }
        ++pos_;  // :
        group->text = "(?" + flags + ":";
      }
    } else {
      group->text = "(";
    }
    adopt(group.get(), parse_alt());
    if (peek() != ')' || at_end()) throw ParseError{"missing closing )"};
    ++pos_;
    adopt(cat, std::move(group));
  }

  // Reads "<name>" (pos_ at '<'); returns it with the brackets.
  std::string read_group_name() {
    const std::size_t close = p_.find('>', pos_);
    if (close == std::string_view::npos) throw ParseError{"invalid named capture group"};
    std::string name(p_.substr(pos_, close + 1 - pos_));
    pos_ = close + 1;
    return name;
  }

  // An escape outside brackets.
  void parse_escape(Node* cat) {
    if (pos_ + 1 >= p_.size()) throw ParseError{"trailing backslash at end of expression"};
    const char e = p_[pos_ + 1];
    const auto& b = bodies();
    switch (e) {
      case 's': pos_ += 2; return add_atom(cat, "[" + b.space + "]", N);
      case 'S': pos_ += 2; return add_atom(cat, "[" + b.not_space + "]", W | N);
      case 'd': pos_ += 2; return add_atom(cat, "[" + b.digit + "]", W);
      case 'D': pos_ += 2; return add_atom(cat, "[" + b.not_digit + "]", W | N);
      case 'w': pos_ += 2; return add_atom(cat, "[" + b.word + "]", W);
      case 'W': pos_ += 2; return add_atom(cat, "[" + b.not_word + "]", N);
      case 'b':
      case 'B':
      case 'A':
      case 'z': {
        pos_ += 2;
        auto a = make(Kind::Assert);
        a->anchor = e == 'b' ? Anchor::Boundary
                    : e == 'B' ? Anchor::NotBoundary
                    : e == 'A' ? Anchor::TextStart
                               : Anchor::TextEnd;
        a->text = e == 'A' ? "\\A" : e == 'z' ? "\\z" : "";
        adopt(cat, std::move(a));
        return;
      }
      case 'Q': {
        pos_ += 2;
        std::size_t stop = p_.find("\\E", pos_);
        if (stop == std::string_view::npos) stop = p_.size();
        while (pos_ < stop) {
          const std::size_t start = pos_;
          const UChar32 cp = next_code_point();
          add_atom(cat, quote(p_.substr(start, pos_ - start)), kinds_of_char(cp));
        }
        pos_ = stop == p_.size() ? stop : stop + 2;
        return;
      }
      case 'C':
        throw ParseError{"\\C is not supported"};
      default:
        return add_atom(cat, parse_char_escape());
    }
  }

  static std::string quote(std::string_view ch) {
    if (ch.size() == 1 && !std::isalnum(static_cast<unsigned char>(ch[0])) &&
        static_cast<unsigned char>(ch[0]) < 0x80 && ch[0] != '_') {
      return "\\" + std::string(ch);
    }
    return std::string(ch);
  }

  // \p / \P, \x, control escapes, escaped punctuation: one character or one class.
  // Returns the RE2 text and, when known, the kinds of character it matches.
  std::pair<std::string, Sides> parse_char_escape() {
    const std::size_t start = pos_;
    const char e = p_[pos_ + 1];
    pos_ += 2;
    if (e == 'p' || e == 'P') {
      if (at_end()) throw ParseError{"invalid character class range"};
      const std::string name = read_property_name();
      return {std::string(p_.substr(start, pos_ - start)), kinds_of_property(name, e == 'P')};
    }
    if (e == 'x') {
      UChar32 value = 0;
      if (peek() == '{') {
        const std::size_t close = p_.find('}', pos_);
        if (close == std::string_view::npos) throw ParseError{"invalid escape sequence"};
        value = hex_value(p_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
      } else {
        value = hex_value(p_.substr(pos_, 2));
        pos_ += 2;
      }
      return {std::string(p_.substr(start, pos_ - start)), kinds_of_char(value)};
    }
    if (e == 'n' || e == 't' || e == 'r' || e == 'f' || e == 'v' || e == 'a')
      return {std::string(p_.substr(start, 2)), N};
    if (static_cast<unsigned char>(e) < 0x80 && !std::isalnum(static_cast<unsigned char>(e)))
      return {std::string(p_.substr(start, 2)), kinds_of_char(static_cast<UChar32>(e))};
    // Octal and unknown escapes: RE2 decides whether they are valid.
    if (static_cast<unsigned char>(e) >= 0x80) throw ParseError{"invalid escape sequence"};
    return {std::string(p_.substr(start, 2)), W | N};
  }

  // The name after \p / \P: "{Name}" or a single character; "" at the end of the pattern.
  std::string read_property_name() {
    if (peek() == '{') {
      const std::size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) throw ParseError{"invalid character class range"};
      std::string name(p_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return name;
    }
    if (at_end()) return {};
    const std::size_t start = pos_;
    next_code_point();
    return std::string(p_.substr(start, pos_ - start));
  }

  static UChar32 hex_value(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) throw ParseError{"invalid escape sequence"};
    UChar32 v = 0;
    for (char d : digits) {
      int x;
      if (d >= '0' && d <= '9') x = d - '0';
      else if (d >= 'a' && d <= 'f') x = d - 'a' + 10;
      else if (d >= 'A' && d <= 'F') x = d - 'A' + 10;
      else throw ParseError{"invalid escape sequence"};
      v = v * 16 + x;
      if (v > 0x10FFFF) throw ParseError{"invalid escape sequence"};
    }
    return v;
  }

  static bool property_set(std::string name, bool negated, icu::UnicodeSet& out) {
    if (!name.empty() && name[0] == '^') {
      negated = !negated;
      name.erase(0, 1);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8("[\\p{" + name + "}]"), status);
    if (U_FAILURE(status)) return false;
    if (negated) set.complement();
    out = set;
    return true;
  }

  static Sides kinds_of_property(const std::string& name, bool negated) {
    icu::UnicodeSet set;
    if (!property_set(name, negated, set)) return W | N;
    return kinds_of_set(set);
  }

  // A bracket class; returns its RE2 text and the kinds of character it matches.
  std::pair<std::string, Sides> parse_class() {
    ++pos_;  // [
    std::string out = "[";
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      out += '^';
      ++pos_;
    }
    icu::UnicodeSet set;
    bool known = true;
    bool first = true;
    const auto& b = bodies();
    for (;;) {
      if (at_end()) throw ParseError{"missing closing ]"};
      const char c = peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && peek(1) == ':') {  // POSIX class: passed on as written
        const std::size_t close = p_.find(":]", pos_ + 2);
        if (close == std::string_view::npos) throw ParseError{"missing closing ]"};
        out += p_.substr(pos_, close + 2 - pos_);
        pos_ = close + 2;
        known = false;
        continue;
      }
      if (c == '\\' && pos_ + 1 < p_.size()) {
        const char e = p_[pos_ + 1];
        const icu::UnicodeSet* named = nullptr;
        const std::string* body = nullptr;
        bool complement = false;
        switch (e) {
          case 's': named = &white_space_set(); body = &b.space; break;
          case 'S': named = &white_space_set(); body = &b.not_space; complement = true; break;
          case 'd': named = &digit_set(); body = &b.digit; break;
          case 'D': named = &digit_set(); body = &b.not_digit; complement = true; break;
          case 'w': named = &word_set(); body = &b.word; break;
          case 'W': named = &word_set(); body = &b.not_word; complement = true; break;
          default: break;
        }
        if (named != nullptr) {
          pos_ += 2;
          if (peek() == '-' && peek(1) != ']') throw ParseError{"invalid character class range"};
          out += *body;
          icu::UnicodeSet part = thawed(*named);
          if (complement) part.complement();
          set.addAll(part);
          continue;
        }
        if (e == 'p' || e == 'P') {
          const std::size_t start = pos_;
          pos_ += 2;
          const std::string name = read_property_name();
          out += p_.substr(start, pos_ - start);
          icu::UnicodeSet part;
          if (property_set(name, e == 'P', part)) set.addAll(part);
          else known = false;
          continue;
        }
      }
      // A single character, possibly the start of a range.
      std::string lo_text;
      const UChar32 lo = class_char(lo_text);
      if (lo < 0) known = false;
      if (peek() == '-' && peek(1) != ']' && pos_ + 1 < p_.size()) {
        ++pos_;
        std::string hi_text;
        const UChar32 hi = class_char(hi_text);
        out += lo_text + "-" + hi_text;
        if (lo >= 0 && hi >= 0 && lo <= hi) set.add(lo, hi);
        else known = false;
      } else {
        out += lo_text;
        if (lo >= 0) set.add(lo);
      }
    }
    out += ']';
    if (!known) return {out, W | N};
    if (negated) set.complement();
    return {out, kinds_of_set(set)};
  }

  // One character of a class, as RE2 text; its value, or -1 when not known here.
  UChar32 class_char(std::string& text) {
    const std::size_t start = pos_;
    if (peek() == '\\') {
      if (pos_ + 1 >= p_.size()) throw ParseError{"missing closing ]"};
      const char e = p_[pos_ + 1];
      if (e == 'x') {
        auto parsed = parse_char_escape();
        text = parsed.first;
        // Re-read the value for the set.
        std::string_view t = std::string_view(text).substr(2);
        if (!t.empty() && t.front() == '{') t = t.substr(1, t.size() - 2);
        return hex_value(t);
      }
      pos_ += 2;
      text = std::string(p_.substr(start, 2));
      switch (e) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case 'f': return '\f';
        case 'v': return '\v';
        case 'a': return '\a';
        default: break;
      }
      if (static_cast<unsigned char>(e) >= 0x80) throw ParseError{"invalid escape sequence"};
      if (!std::isalnum(static_cast<unsigned char>(e))) return static_cast<UChar32>(e);
      return -1;  // octal or unknown: RE2 decides
    }
    const UChar32 c = next_code_point();
    text = std::string(p_.substr(start, pos_ - start));
    return c;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

// ---- Boundary analysis -----------------------------------------------------------------

Sides first_of(const Node& n);
Sides last_of(const Node& n);

Sides seq_first(const std::vector<std::unique_ptr<Node>>& kids, std::size_t from) {
  Sides s = 0;
  for (std::size_t i = from; i < kids.size(); ++i) {
    const Sides f = first_of(*kids[i]);
    s |= f & ~E;
    if (!(f & E)) return s;
  }
  return s | E;
}

Sides seq_last(const std::vector<std::unique_ptr<Node>>& kids, std::size_t count) {
  Sides s = 0;
  for (std::size_t i = count; i-- > 0;) {
    const Sides l = last_of(*kids[i]);
    s |= l & ~E;
    if (!(l & E)) return s;
  }
  return s | E;
}

Sides first_of(const Node& n) {
  switch (n.kind) {
    case Kind::Atom: return n.kinds;
    case Kind::Assert:
      // Ahead of `$` / `\z` stands a line feed or the end: both non-word.
      return n.anchor == Anchor::LineEnd || n.anchor == Anchor::TextEnd ? N : E;
    case Kind::Flags: return E;
    case Kind::Concat: return seq_first(n.kids, 0);
    case Kind::Alt: {
      Sides s = 0;
      for (const auto& k : n.kids) s |= first_of(*k);
      return s;
    }
    case Kind::Group: return first_of(*n.kids[0]);
    case Kind::Repeat: {
      if (n.max == 0) return E;
      Sides s = first_of(*n.kids[0]);
      if (n.min == 0) s |= E;
      return s;
    }
  }
  return W | N | E;
}

Sides last_of(const Node& n) {
  switch (n.kind) {
    case Kind::Atom: return n.kinds;
    case Kind::Assert:
      return n.anchor == Anchor::LineStart || n.anchor == Anchor::TextStart ? N : E;
    case Kind::Flags: return E;
    case Kind::Concat: return seq_last(n.kids, n.kids.size());
    case Kind::Alt: {
      Sides s = 0;
      for (const auto& k : n.kids) s |= last_of(*k);
      return s;
    }
    case Kind::Group: return last_of(*n.kids[0]);
    case Kind::Repeat: {
      if (n.max == 0) return E;
      Sides s = last_of(*n.kids[0]);
      if (n.min == 0) s |= E;
      return s;
    }
  }
  return W | N | E;
}

std::size_t index_in_parent(const Node& n) {
  const auto& kids = n.parent->kids;
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (kids[i].get() == &n) return i;
  return 0;
}

// What can stand right after / right before node n: W, N, and O (outside the match).
Sides after(const Node& n) {
  const Node* p = n.parent;
  if (p == nullptr) return O;
  switch (p->kind) {
    case Kind::Concat: {
      Sides s = seq_first(p->kids, index_in_parent(n) + 1);
      if (s & E) s = (s & ~E) | after(*p);
      return s;
    }
    case Kind::Repeat: {
      Sides s = after(*p);
      if (p->max != 1) s |= first_of(n) & ~E;  // another round
      return s;
    }
    default: return after(*p);
  }
}

Sides before(const Node& n) {
  const Node* p = n.parent;
  if (p == nullptr) return O;
  switch (p->kind) {
    case Kind::Concat: {
      Sides s = seq_last(p->kids, index_in_parent(n));
      if (s & E) s = (s & ~E) | before(*p);
      return s;
    }
    case Kind::Repeat: {
      Sides s = before(*p);
      if (p->max != 1) s |= last_of(n) & ~E;
      return s;
    }
    default: return before(*p);
  }
}

// Allowed kinds of the context character: word, non-word, or none (text end/start).
using Context = std::uint8_t;
constexpr Context CW = 1, CN = 2, CEND = 4, CALL = 7;

constexpr const char* NEVER = "[^\\x00-\\x{10FFFF}]";

// The alternation that splits the whole pattern into branches (the root, or the one
// group that makes up the whole pattern, as in (?:\bcat\b|\bdog\b)).
const Node* top_alternation(const Node& root) {
  const Node* top = &root;
  while (top->kids.size() == 1) {
    const Node* group = nullptr;
    for (const auto& k : top->kids[0]->kids) {
      if (k->kind == Kind::Flags) continue;
      if (k->kind != Kind::Group || group != nullptr) return top;
      group = k.get();
    }
    if (group == nullptr) return top;
    top = group->kids[0].get();
  }
  return top;
}

struct Translation {
  std::string body;
  const Node* top = nullptr;
  // Context requirements of each branch of `top`.
  std::vector<Context> lead, trail;
};

// The branch of the top alternation that every path through n takes, or nullopt when
// some path avoids n within its branch (another alternation or a repetition). A node
// above the top alternation is on every path of every branch: SIZE_MAX.
std::optional<std::size_t> branch_of(const Node& n, const Node* top) {
  std::size_t branch = SIZE_MAX;
  for (const Node* child = &n, *p = n.parent; p != nullptr; child = p, p = p->parent) {
    if (p->kind == Kind::Repeat) return std::nullopt;
    if (p->kind == Kind::Alt && p->kids.size() > 1) {
      if (p != top) return std::nullopt;
      branch = index_in_parent(*child);
    }
  }
  return branch;
}

void require(std::vector<Context>& per_branch, std::size_t branch, Context c) {
  if (branch == SIZE_MAX) {
    for (Context& b : per_branch) b &= c;
  } else {
    per_branch[branch] &= c;
  }
}

void resolve_boundaries(Node& n, Translation& t) {
  for (auto& k : n.kids) resolve_boundaries(*k, t);
  if (n.kind != Kind::Assert ||
      (n.anchor != Anchor::Boundary && n.anchor != Anchor::NotBoundary))
    return;
  const bool want_boundary = n.anchor == Anchor::Boundary;
  const Sides prev = before(n);
  const Sides next = after(n);
  const bool prev_fixed = prev == W || prev == N;
  const bool next_fixed = next == W || next == N;
  if (prev_fixed && next_fixed) {
    n.text = ((prev != next) == want_boundary) ? "(?:)" : NEVER;
    return;
  }
  const auto branch = branch_of(n, t.top);
  if (branch && ((prev_fixed && next == O) || (next_fixed && prev == O))) {
    // The condition falls on the character just outside the match.
    const Sides inside = prev_fixed ? prev : next;
    const Context differ = inside == W ? (CN | CEND) : CW;
    const Context same = inside == W ? CW : (CN | CEND);
    require(prev_fixed ? t.trail : t.lead, *branch, want_boundary ? differ : same);
    n.text = "(?:)";
    return;
  }
  throw ParseError{std::string(want_boundary ? "\\b" : "\\B") +
                   " where the kind of character on each side is not fixed by the pattern"};
}

// One requirement for the whole pattern: every branch must ask the same.
Context hoist(const std::vector<Context>& per_branch) {
  for (Context c : per_branch)
    if (c != per_branch.front())
      throw ParseError{"\\b or \\B at the edge of some alternatives but not of others"};
  return per_branch.front();
}

void emit(const Node& n, std::string& out) {
  switch (n.kind) {
    case Kind::Atom:
    case Kind::Assert:
    case Kind::Flags: out += n.text; return;
    case Kind::Concat:
      for (const auto& k : n.kids) emit(*k, out);
      return;
    case Kind::Alt:
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (i) out += '|';
        emit(*n.kids[i], out);
      }
      return;
    case Kind::Group:
      out += n.text;
      emit(*n.kids[0], out);
      out += ')';
      return;
    case Kind::Repeat:
      emit(*n.kids[0], out);
      out += n.text;
      return;
  }
}

std::string context_text(Context c, bool at_start, bool allow_text_edge) {
  const auto& b = bodies();
  const std::string edge = at_start ? "\\A" : "\\z";
  switch (c) {
    case CW: return "([" + b.word + "])";
    case CN | CEND:
      if (!allow_text_edge) return "([" + b.not_word + "])";
      return "(?:" + edge + "|([" + b.not_word + "]))";
    default: return "";
  }
}

RE2::Options re2_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_longest_match(false);
  o.set_log_errors(false);
  return o;
}

std::size_t char_start_before(std::string_view text, std::size_t pos) {
  std::size_t q = pos - 1;
  for (int k = 0; k < 3 && q > 0 && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80; ++k) --q;
  return q;
}

std::size_t char_end_after(std::string_view text, std::size_t pos) {
  std::size_t q = pos + 1;
  while (q < text.size() && q - pos < 4 && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80) ++q;
  return q;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

struct Regex::Impl {
  std::string pattern;
  bool never = false;         // contradictory boundaries: matches nothing
  Context lead = CALL;
  Context trail = CALL;
  std::unique_ptr<RE2> from_start;  // used when the search starts at 0
  std::unique_ptr<RE2> from_inside;  // lead context without the text-start choice
  int lead_groups = 0;       // hidden groups before the user's (0 or 1)
  bool trail_group = false;  // a hidden group after the user's
  int total_groups = 0;  // RE2 groups, hidden ones included
  std::size_t user_groups = 0;
  std::map<std::string, std::size_t, std::less<>> names;
};

// ---- Match ---------------------------------------------------------------------------

std::optional<std::string_view> Match::group(std::size_t i) const {
  if (i >= spans_.size() || !spans_[i]) return std::nullopt;
  return text_.substr(spans_[i]->start, spans_[i]->end - spans_[i]->start);
}

std::optional<Span> Match::span(std::size_t i) const {
  if (i >= spans_.size()) return std::nullopt;
  return spans_[i];
}

// ---- Regex -----------------------------------------------------------------------------

Result<Regex> Regex::compile(std::string_view pattern) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  auto failure = [&](const std::string& reason) {
    return KvrError::message("regex parse error: " + reason + " in pattern `" +
                             std::string(pattern) + "`");
  };
  Translation t;
  Context lead = CALL, trail = CALL;
  try {
    Parser parser(pattern);
    std::unique_ptr<Node> root = parser.parse();
    t.top = top_alternation(*root);
    t.lead.assign(t.top->kids.size(), CALL);
    t.trail.assign(t.top->kids.size(), CALL);
    resolve_boundaries(*root, t);
    lead = hoist(t.lead);
    trail = hoist(t.trail);
    emit(*root, t.body);
  } catch (const ParseError& e) {
    return fail(failure(e.reason));
  } catch (const std::exception& e) {  // allocation failure inside ICU wrappers
    return fail(failure(e.what()));
  }
  impl->lead = lead;
  impl->trail = trail;
  if (lead == 0 || trail == 0) impl->never = true;

  const std::string inner = "(?:" + t.body + ")";
  const std::string trail_text = context_text(trail, false, true);
  const std::string lead_a = context_text(lead, true, true);
  const std::string lead_b = context_text(lead, true, false);
  impl->from_start = std::make_unique<RE2>(lead_a + inner + trail_text, re2_options());
  if (!impl->from_start->ok()) return fail(failure(impl->from_start->error()));
  if (lead_b != lead_a) {
    impl->from_inside = std::make_unique<RE2>(lead_b + inner + trail_text, re2_options());
    if (!impl->from_inside->ok()) return fail(failure(impl->from_inside->error()));
  }
  impl->lead_groups = lead_a.empty() ? 0 : 1;
  impl->trail_group = !trail_text.empty();
  impl->total_groups = impl->from_start->NumberOfCapturingGroups();
  impl->user_groups = static_cast<std::size_t>(impl->total_groups - impl->lead_groups -
                                               (trail_text.empty() ? 0 : 1));
  for (const auto& [name, index] : impl->from_start->NamedCapturingGroups())
    impl->names.emplace(name, static_cast<std::size_t>(index - impl->lead_groups));
  return Regex(std::move(impl));
}

Regex Regex::fixed(std::string_view pattern) {
  auto re = compile(pattern);
  if (!re) {
    std::fprintf(stderr, "kvr_core::regex: %s\n", re.error().text().c_str());
    std::abort();
  }
  return std::move(re).value();
}

const std::string& Regex::pattern() const { return impl_->pattern; }
std::size_t Regex::capture_count() const { return impl_->user_groups; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  auto it = impl_->names.find(name);
  if (it == impl_->names.end()) return std::nullopt;
  return it->second;
}

bool Regex::is_match(std::string_view text) const {
  if (impl_->never) return false;
  if (text.data() == nullptr) text = std::string_view("", 0);
  return impl_->from_start->Match(piece(text), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<Match> Regex::find(std::string_view text, std::size_t from) const {
  const Impl& im = *impl_;
  // RE2 reports a match in a null text as a null (unmatched) group.
  if (text.data() == nullptr) text = std::string_view("", 0);
  if (im.never || from > text.size()) return std::nullopt;
  const RE2* re = im.from_start.get();
  std::size_t startpos = from;
  if (im.lead_groups > 0 && from > 0) {
    // The character before `from` may serve as the context of a match at `from`.
    if (im.from_inside) re = im.from_inside.get();
    startpos = char_start_before(text, from);
  }
  const int n = im.total_groups + 1;
  std::vector<re2::StringPiece> subs(static_cast<std::size_t>(n));
  if (!re->Match(piece(text), startpos, text.size(), RE2::UNANCHORED, subs.data(), n))
    return std::nullopt;

  auto span_of = [&](const re2::StringPiece& s) -> std::optional<Span> {
    if (s.data() == nullptr) return std::nullopt;
    const auto start = static_cast<std::size_t>(s.data() - text.data());
    return Span{start, start + s.size()};
  };
  Span whole = *span_of(subs[0]);
  if (im.lead_groups > 0) {
    if (auto lead = span_of(subs[1])) whole.start = lead->end;
  }
  if (im.trail_group) {
    if (auto trail = span_of(subs[static_cast<std::size_t>(im.total_groups)])) whole.end = trail->start;
  }
  Match m;
  m.text_ = text;
  m.spans_.reserve(im.user_groups + 1);
  m.spans_.push_back(whole);
  for (std::size_t i = 1; i <= im.user_groups; ++i)
    m.spans_.push_back(span_of(subs[i + static_cast<std::size_t>(im.lead_groups)]));
  return m;
}

std::optional<Span> Regex::find_span(std::string_view text, std::size_t from) const {
  const Impl& im = *impl_;
  if (im.lead_groups > 0 || im.trail_group) {
    // The hidden context groups are needed to place the bounds.
    auto m = find(text, from);
    if (!m) return std::nullopt;
    return m->span(0);
  }
  if (im.never || from > text.size()) return std::nullopt;
  if (text.data() == nullptr) text = std::string_view("", 0);
  re2::StringPiece whole;
  if (!im.from_start->Match(piece(text), from, text.size(), RE2::UNANCHORED, &whole, 1))
    return std::nullopt;
  const auto start = static_cast<std::size_t>(whole.data() - text.data());
  return Span{start, start + whole.size()};
}

std::optional<Match> Regex::next_match(std::string_view text, std::size_t from,
                                       std::optional<std::size_t> last_end) const {
  auto m = find(text, from);
  if (m && m->start() == m->end() && last_end && m->start() == *last_end) {
    if (from >= text.size()) return std::nullopt;
    m = find(text, char_end_after(text, from));
  }
  return m;
}

MatchIterator::MatchIterator(const Regex* re, std::string_view text) : re_(re), text_(text) {
  current_ = re_->next_match(text_, 0, std::nullopt);
}

MatchIterator& MatchIterator::operator++() {
  const std::size_t end = current_->end();
  current_ = re_->next_match(text_, end, end);
  return *this;
}

Matches Regex::find_iter(std::string_view text) const { return Matches{MatchIterator(this, text)}; }

std::size_t Regex::count(std::string_view text) const {
  std::size_t n = 0;
  for (auto it = find_iter(text).begin(); it != MatchIterator(); ++it) ++n;
  return n;
}

std::string Regex::replace_with(std::string_view text,
                                const std::function<std::string(const Match&)>& replacement,
                                std::size_t limit) const {
  std::string out;
  std::size_t copied = 0;
  std::size_t done = 0;
  for (const Match& m : find_iter(text)) {
    if (limit != 0 && done == limit) break;
    out.append(text.substr(copied, m.start() - copied));
    out += replacement(m);
    copied = m.end();
    ++done;
  }
  out.append(text.substr(copied));
  return out;
}

std::string Regex::replace_literal(std::string_view text, std::string_view replacement,
                                   std::size_t limit) const {
  return replace_with(text, [&](const Match&) { return std::string(replacement); }, limit);
}

std::string Regex::replace(std::string_view text, std::string_view replacement,
                           std::size_t limit) const {
  return replace_with(
      text,
      [&](const Match& m) {
        std::string out;
        std::size_t i = 0;
        auto is_name_char = [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        };
        auto insert_ref = [&](std::string_view ref) {
          const bool digits = !ref.empty() && std::all_of(ref.begin(), ref.end(), [](char c) {
            return c >= '0' && c <= '9';
          });
          if (digits) {
            std::size_t index = 0;
            for (char c : ref) {
              index = index * 10 + static_cast<std::size_t>(c - '0');
              if (index > 1000000) break;
            }
            out += m.group_or_empty(index);
          } else if (auto index = group_index(ref)) {
            out += m.group_or_empty(*index);
          }
        };
        while (i < replacement.size()) {
          const char c = replacement[i];
          if (c != '$' || i + 1 >= replacement.size()) {
            out += c;
            ++i;
            continue;
          }
          const char d = replacement[i + 1];
          if (d == '$') {
            out += '$';
            i += 2;
          } else if (d == '{') {
            const std::size_t close = replacement.find('}', i + 2);
            if (close == std::string_view::npos) {
              out += c;
              ++i;
              continue;
            }
            insert_ref(replacement.substr(i + 2, close - i - 2));
            i = close + 1;
          } else if (is_name_char(d)) {
            std::size_t j = i + 1;
            while (j < replacement.size() && is_name_char(replacement[j])) ++j;
            insert_ref(replacement.substr(i + 1, j - i - 1));
            i = j;
          } else {
            out += c;
            ++i;
          }
        }
        return out;
      },
      limit);
}

std::string escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
      case '-': case '~':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kvr_core::regex
