// Phase 2 of the pattern translation (see internal.hpp): the pattern read into a Node
// tree. The parser follows RE2's syntax only as far as the later phases need it: it
// knows groups, alternation, repetition, classes, escapes and anchors, rewrites \s \d
// \w (and their negations) into explicit Unicode classes in and outside brackets, and
// records for every atom which kinds of character (word, non-word) it can consume. What
// it passes on unchanged (POSIX classes, octal escapes, property names) RE2 judges.
// Its methods stop at the first fault by throwing ParseError.
#include <unicode/utf8.h>

#include <cctype>
#include <utility>

#include "internal.hpp"

namespace kvr_core::regex::detail {

namespace {

// The new node keeps the field defaults (kinds W | N, min 0, max -1, no parent); each caller sets
// what its kind needs.
std::unique_ptr<Node> make(Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

// The parent link is set before the move because phase 3 walks parent pointers upward from any
// node. The returned pointer stays valid after later push_backs, since the vector moves only the
// unique_ptr and never the node it owns.
Node* adopt(Node* parent, std::unique_ptr<Node> kid) {
  kid->parent = parent;
  parent->kids.push_back(std::move(kid));
  return parent->kids.back().get();
}

// A recursive descent over the bytes of the pattern with one cursor: parse_alt calls parse_concat,
// which calls parse_atom, which calls parse_group, which calls parse_alt again for a group's body.
// Each method starts at pos_ and leaves it just past what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  // parse_alt returns at the end of the pattern or at a ')'. Any text left over must therefore
  // begin with a ')' that no '(' opened: for "a)b", parse_alt stops at offset 1 of 3.
  std::unique_ptr<Node> parse() {
    auto root = parse_alt();
    if (pos_ < p_.size()) throw ParseError{"unopened group"};
    return root;
  }

 private:
  bool at_end() const { return pos_ >= p_.size(); }
  // Past the end this returns '\0', so lookahead such as peek(1) never reads outside the pattern.
  char peek(std::size_t k = 0) const { return pos_ + k < p_.size() ? p_[pos_ + k] : '\0'; }

  // U8_NEXT decodes one whole UTF-8 sequence starting at i and gives a negative value for an
  // ill-formed one. pos_ moves only after a successful decode.
  UChar32 next_code_point() {
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos_);
    U8_NEXT(reinterpret_cast<const uint8_t*>(p_.data()), i, static_cast<int32_t>(p_.size()), c);
    if (c < 0) throw ParseError{"invalid UTF-8"};
    pos_ = static_cast<std::size_t>(i);
    return c;
  }

  // The result is always an Alt with at least one Concat, even for an empty pattern or group. "a|"
  // gives two Concats, the second one empty. This is the shape that top_alternation and branch_of
  // in phase 3 rely on.
  std::unique_ptr<Node> parse_alt() {
    auto alt = make(Kind::Alt);
    adopt(alt.get(), parse_concat());
    while (peek() == '|' && !at_end()) {
      ++pos_;
      adopt(alt.get(), parse_concat());
    }
    return alt;
  }

  // The loop stops at '|' or ')' without consuming it, and the caller deals with it. A repetition
  // operator takes the last node already built as its operand and wraps it in a Repeat. So "a**"
  // gives a Repeat inside a Repeat, which emit writes back as written.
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
    // A '{' that does not open a valid count, as in "a{,3}" or "x{y}", is not an operator here. It
    // then reaches parse_atom and becomes a literal atom.
    const char c = peek();
    if (c == '*' || c == '+' || c == '?') return true;
    if (c != '{') return false;
    int lo, hi;
    std::size_t len;
    return scan_braces(lo, hi, len);
  }

  // This reads from the character after '{' and never moves pos_. "{3,5}" gives lo 3, hi 5, len 5.
  // "{3}" gives lo = hi = 3 and len 3. "{2,}" gives hi -1 (unbounded) and len 4.
  bool scan_braces(int& lo, int& hi, std::size_t& len) const {
    std::size_t i = pos_ + 1;
    auto digits = [&](int& v) {
      std::size_t start = i;
      long value = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        value = value * 10 + (p_[i] - '0');
        // Clamping keeps a very long run of digits from overflowing the long or the int; the
        // clamped count is still written out as the original text.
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

  // min and max feed phase 3, where max 0 means the body consumes nothing and any max other than 1
  // allows another round. text keeps the operator exactly as written, so emit reproduces it.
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
      // The brace form is reached only after repeat_ahead accepted it, so this scan succeeds and
      // sets len.
      scan_braces(rep.min, rep.max, len);
    }
    rep.text = std::string(p_.substr(pos_, len));
    pos_ += len;
    // A following '?' makes the operator lazy: "a+?" keeps text "+?" and min 1, max -1. Laziness
    // does not change which kinds can stand on either side.
    if (peek() == '?' && !at_end()) {
      rep.text += '?';
      ++pos_;
    }
  }

  // The first byte picks the form. '|' and ')' never arrive here, because parse_concat stops at
  // them. Any other byte starts one whole code point, kept as its own literal text.
  void parse_atom(Node* cat) {
    const char c = peek();
    if (c == '(') return parse_group(cat);
    if (c == '[') return add_atom(cat, parse_class());
    if (c == '\\') return parse_escape(cat);
    if (c == '.') {
      ++pos_;
      // '.' can consume anything, so both kinds are possible.
      return add_atom(cat, ".", W | N);
    }
    if (c == '^' || c == '$') {
      ++pos_;
      auto a = make(Kind::Assert);
      // ^ and $ keep their text. Phase 3 uses their anchors to know that a line feed or the text
      // edge stands beside them.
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

  // There are four openings. "(?P<n>" and "(?<n>" both become the text "(?P<n>". "(?flags)"
  // becomes a Flags node in the current concat with no group. "(?flags:" opens a non-capturing
  // group, and "(" opens a capturing one. emit writes the stored opening text, then the body, then
  // ')'.
  void parse_group(Node* cat) {
    ++pos_;  // (
    auto group = make(Kind::Group);
    if (peek() == '?') {
      ++pos_;
      if (peek() == 'P' && peek(1) == '<') {
        ++pos_;
        // Skipping 'P' leaves pos_ at '<', which read_group_name expects.
        group->text = "(?P" + read_group_name();
      } else if (peek() == '<') {
        group->text = "(?P" + read_group_name();
      } else {
        std::string flags;
        while (!at_end() && peek() != ')' && peek() != ':') {
          const char f = peek();
          // Only these flag letters pass. Any other syntax after "(?", such as "(?=", is refused
          // here.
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
    // The body is a full alternation. parse_alt returns at the matching ')' or at the end of the
    // pattern.
    adopt(group.get(), parse_alt());
    if (peek() != ')' || at_end()) throw ParseError{"missing closing )"};
    ++pos_;
    adopt(cat, std::move(group));
  }

  // Reads "<name>" (pos_ at '<'); returns it with the brackets.
  std::string read_group_name() {
    // The name runs to the first '>' after pos_, and its characters are passed on unchecked.
    const std::size_t close = p_.find('>', pos_);
    if (close == std::string_view::npos) throw ParseError{"invalid named capture group"};
    std::string name(p_.substr(pos_, close + 1 - pos_));
    pos_ = close + 1;
    return name;
  }

  // An escape outside brackets.
  void parse_escape(Node* cat) {
    // \s, \d and \w become explicit Unicode classes with fixed kinds: white space is never a word
    // character, and decimal digits always are. Their negations can hold either kind. \b and \B
    // get empty text, which resolve_boundaries later replaces. \A and \z keep their text.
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
        a->anchor = e == 'b'   ? Anchor::Boundary
                    : e == 'B' ? Anchor::NotBoundary
                    : e == 'A' ? Anchor::TextStart
                               : Anchor::TextEnd;
        a->text = e == 'A' ? "\\A" : e == 'z' ? "\\z" : "";
        adopt(cat, std::move(a));
        return;
      }
      // Each quoted code point becomes its own atom, so an operator after \E applies only to the
      // last quoted character. An unterminated \Q runs to the end of the pattern. For example,
      // "\Qa.b\E" gives the atoms a, \. and b.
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
      case 'C': throw ParseError{"\\C is not supported"};
      default: return add_atom(cat, parse_char_escape());
    }
  }

  // Only a single ASCII byte that is neither a letter, a digit nor '_' gets a backslash. "."
  // becomes "\.", while a multi-byte character such as "é" is kept as written.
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
        // The value is read between the braces, so "\x{1F600}" gives 0x1F600.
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
    // "{Greek}" gives "Greek", and a lone character gives itself: "\pL" gives "L".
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

  // The input must be 1 to 8 hex digits. The check after each digit keeps v at or below 0x10FFFF
  // before the next multiply by 16, so the value stays far inside UChar32. For example, "41" gives
  // 0x41.
  static UChar32 hex_value(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) throw ParseError{"invalid escape sequence"};
    UChar32 v = 0;
    for (char d : digits) {
      int x;
      if (d >= '0' && d <= '9')
        x = d - '0';
      else if (d >= 'a' && d <= 'f')
        x = d - 'a' + 10;
      else if (d >= 'A' && d <= 'F')
        x = d - 'A' + 10;
      else
        throw ParseError{"invalid escape sequence"};
      v = v * 16 + x;
      if (v > 0x10FFFF) throw ParseError{"invalid escape sequence"};
    }
    return v;
  }

  // name is taken by value because a leading '^' is stripped from it. That '^' flips the negation,
  // so \P{^L} means the same as \p{L}. A name that ICU cannot build into "[\p{name}]" makes this
  // return false, and the caller then treats the kinds as unknown.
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
      // A ']' directly after '[' or '[^' is a literal: "[]a]" matches ']' or 'a'.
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
          case 's':
            named = &white_space_set();
            body = &b.space;
            break;
          case 'S':
            named = &white_space_set();
            body = &b.not_space;
            complement = true;
            break;
          case 'd':
            named = &digit_set();
            body = &b.digit;
            break;
          case 'D':
            named = &digit_set();
            body = &b.not_digit;
            complement = true;
            break;
          case 'w':
            named = &word_set();
            body = &b.word;
            break;
          case 'W':
            named = &word_set();
            body = &b.not_word;
            complement = true;
            break;
          default: break;
        }
        if (named != nullptr) {
          pos_ += 2;
          // A shorthand class cannot begin a range, so "[\w-z]" is refused. A '-' followed by ']'
          // is still a literal.
          if (peek() == '-' && peek(1) != ']') throw ParseError{"invalid character class range"};
          // body is the inside of a bracket class, so "[\d_]" becomes '[', the digit body, then
          // "_]".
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
          if (property_set(name, e == 'P', part))
            set.addAll(part);
          else
            known = false;
          continue;
        }
      }
      // A single character, possibly the start of a range.
      std::string lo_text;
      const UChar32 lo = class_char(lo_text);
      if (lo < 0) known = false;
      // A '-' just before ']' is a literal, as in "[a-]", so it does not start a range.
      if (peek() == '-' && peek(1) != ']' && pos_ + 1 < p_.size()) {
        ++pos_;
        std::string hi_text;
        const UChar32 hi = class_char(hi_text);
        out += lo_text + "-" + hi_text;
        // A reversed range such as "z-a" is passed on as written and only marks the kinds unknown.
        if (lo >= 0 && hi >= 0 && lo <= hi)
          set.add(lo, hi);
        else
          known = false;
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
    // \x is read by parse_char_escape. Its value is then parsed again from the returned text with
    // the "\x" prefix and any braces removed: "\x{41}" and "\x41" both give "41".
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
      // -1 marks the value as unknown, and parse_class then reports the class as W | N.
      return -1;  // octal or unknown: RE2 decides
    }
    // Any other byte starts a literal code point, including '-', '[' and '^' when they are not in
    // a special position.
    const UChar32 c = next_code_point();
    text = std::string(p_.substr(start, pos_ - start));
    return c;
  }

  // p_ is only a view: the pattern text must outlive the Parser. pos_ is a byte offset into it.
  std::string_view p_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Node> parse(std::string_view pattern) { return Parser(pattern).parse(); }

}  // namespace kvr_core::regex::detail
