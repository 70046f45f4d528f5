// Phase 5 of the regex wrapper, and its interface: Regex::compile runs the pattern
// translation (src/regex/internal.hpp describes its phases and how they report faults),
// wraps the emitted body in the hidden context groups and compiles it with RE2; matching
// then reports spans and groups with the hidden groups taken off.
#include "kvr_core/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

#include "regex/internal.hpp"

namespace kvr_core::regex {

using detail::CALL;
using detail::Context;

namespace {

// UTF-8 input with leftmost-first rather than longest-match semantics. Errors are not logged; they
// are read back through ok() and error().
RE2::Options re2_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_longest_match(false);
  o.set_log_errors(false);
  return o;
}

// Steps back from pos to the first byte of the character before it, passing over at most three
// continuation bytes (10xxxxxx). Requires pos > 0. Example: in "aé" (61 C3 A9) with pos 3, q goes
// to 2 (A9), then to 1 (C3), which is returned.
std::size_t char_start_before(std::string_view text, std::size_t pos) {
  std::size_t q = pos - 1;
  for (int k = 0; k < 3 && q > 0 && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80; ++k) --q;
  return q;
}

// Steps from pos to the end of the character that starts there, taking at most four bytes.
// Example: in "aé" with pos 1, q passes the continuation byte A9 at 2 and 3 is returned.
std::size_t char_end_after(std::string_view text, std::size_t pos) {
  std::size_t q = pos + 1;
  while (q < text.size() && q - pos < 4 && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80)
    ++q;
  return q;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

// Copies of a Regex share one Impl. The hidden-group counts let matching convert RE2 group numbers
// into the user's numbering.
struct Regex::Impl {
  std::string pattern;
  bool never = false;  // contradictory boundaries: matches nothing
  Context lead = CALL;
  Context trail = CALL;
  std::unique_ptr<RE2> from_start;   // used when the search starts at 0
  std::unique_ptr<RE2> from_inside;  // lead context without the text-start choice
  int lead_groups = 0;               // hidden groups before the user's (0 or 1)
  bool trail_group = false;          // a hidden group after the user's
  int total_groups = 0;              // RE2 groups, hidden ones included
  std::size_t user_groups = 0;
  // Maps each name to its group number in the user's numbering; std::less<> allows lookup by
  // string_view without building a string.
  std::map<std::string, std::size_t, std::less<>> names;
};

// ---- Match ---------------------------------------------------------------------------

std::optional<std::string_view> Match::group(std::size_t i) const {
  // A group that exists but did not take part in the match yields nullopt, the same as an index
  // out of range.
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
  std::string body;
  Context lead = CALL, trail = CALL;
  try {
    std::unique_ptr<detail::Node> root = detail::parse(pattern);
    const detail::EdgeContexts edges = detail::resolve_boundaries(*root);
    lead = edges.lead;
    trail = edges.trail;
    body = detail::emit(*root);
  } catch (const detail::ParseError& e) {
    return fail(failure(e.reason));
  } catch (const std::bad_alloc&) {
    throw;  // memory, not the pattern: the command's refusal, and a fixed pattern is not lost
  } catch (const std::exception& e) {  // other failures inside ICU wrappers
    return fail(failure(e.what()));
  }
  impl->lead = lead;
  impl->trail = trail;
  if (lead == 0 || trail == 0) impl->never = true;

  // The non-capturing wrapper stops a top-level "|" in the body from splitting off the lead or
  // trail context text.
  const std::string inner = "(?:" + body + ")";
  const std::string trail_text = detail::context_text(trail, false, true);
  const std::string lead_a = detail::context_text(lead, true, true);
  const std::string lead_b = detail::context_text(lead, true, false);
  impl->from_start = std::make_unique<RE2>(lead_a + inner + trail_text, re2_options());
  if (!impl->from_start->ok()) return fail(failure(impl->from_start->error()));
  // from_inside is built only when the lead context reads differently away from the text start;
  // otherwise find uses from_start at every position.
  if (lead_b != lead_a) {
    impl->from_inside = std::make_unique<RE2>(lead_b + inner + trail_text, re2_options());
    if (!impl->from_inside->ok()) return fail(failure(impl->from_inside->error()));
  }
  // Each non-empty context text counts as exactly one hidden group. Example: a pattern with two
  // user groups and both contexts gives RE2 four groups, so user_groups is 2.
  impl->lead_groups = lead_a.empty() ? 0 : 1;
  impl->trail_group = !trail_text.empty();
  impl->total_groups = impl->from_start->NumberOfCapturingGroups();
  impl->user_groups = static_cast<std::size_t>(impl->total_groups - impl->lead_groups -
                                               (trail_text.empty() ? 0 : 1));
  // Named indexes are shifted by the lead group: a name at RE2 group 2 with a lead group becomes
  // user group 1.
  for (const auto& [name, index] : impl->from_start->NamedCapturingGroups())
    impl->names.emplace(name, static_cast<std::size_t>(index - impl->lead_groups));
  return Regex(std::move(impl));
}

// Intended for patterns fixed in the program. A pattern that fails to compile prints the error to
// stderr and aborts rather than returning.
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
  // With a lead context and from > 0, the search starts one character earlier so the hidden lead
  // group can consume the preceding character. Its end later becomes the match start.
  if (im.lead_groups > 0 && from > 0) {
    // The character before `from` may serve as the context of a match at `from`.
    if (im.from_inside) re = im.from_inside.get();
    startpos = char_start_before(text, from);
  }
  // One slot for group 0 plus one for every RE2 group, the hidden ones included.
  const int n = im.total_groups + 1;
  std::vector<re2::StringPiece> subs(static_cast<std::size_t>(n));
  if (!re->Match(piece(text), startpos, text.size(), RE2::UNANCHORED, subs.data(), n))
    return std::nullopt;

  auto span_of = [&](const re2::StringPiece& s) -> std::optional<Span> {
    if (s.data() == nullptr) return std::nullopt;
    const auto start = static_cast<std::size_t>(s.data() - text.data());
    return Span{start, start + s.size()};
  };
  // After a successful Match, group 0 always has a span, so dereferencing here is defined.
  Span whole = *span_of(subs[0]);
  if (im.lead_groups > 0) {
    if (auto lead = span_of(subs[1])) whole.start = lead->end;
  }
  // The hidden trail group is RE2's last group; its start trims the context text off the reported
  // end.
  if (im.trail_group) {
    if (auto trail = span_of(subs[static_cast<std::size_t>(im.total_groups)]))
      whole.end = trail->start;
  }
  Match m;
  m.text_ = text;
  m.spans_.reserve(im.user_groups + 1);
  m.spans_.push_back(whole);
  // User group i is RE2 group i + lead_groups. The trail group, numbered after all of them, is
  // never copied.
  for (std::size_t i = 1; i <= im.user_groups; ++i)
    m.spans_.push_back(span_of(subs[i + static_cast<std::size_t>(im.lead_groups)]));
  return m;
}

std::optional<Span> Regex::find_span(std::string_view text, std::size_t from) const {
  const Impl& im = *impl_;
  // Only when there are no hidden groups can RE2's bare group 0 serve as the span, which avoids
  // collecting every group.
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
  // Re-matching an empty span where the previous match ended would loop forever, so the search
  // moves one character on. Example: "a*" on "ba" yields [0,0), then [1,2), then stops.
  if (m && m->start() == m->end() && last_end && m->start() == *last_end) {
    // At the end of the text there is no further character, so iteration ends.
    if (from >= text.size()) return std::nullopt;
    m = find(text, char_end_after(text, from));
  }
  return m;
}

// The iterator keeps the Regex pointer and the text view, so both must outlive it.
MatchIterator::MatchIterator(const Regex* re, std::string_view text) : re_(re), text_(text) {
  current_ = re_->next_match(text_, 0, std::nullopt);
}

// Must only be called while current_ holds a match, because end() is read from it.
MatchIterator& MatchIterator::operator++() {
  const std::size_t end = current_->end();
  current_ = re_->next_match(text_, end, end);
  return *this;
}

Matches Regex::find_iter(std::string_view text) const { return Matches{MatchIterator(this, text)}; }

std::size_t Regex::count(std::string_view text) const {
  std::size_t n = 0;
  // A default-constructed MatchIterator serves as the end sentinel.
  for (auto it = find_iter(text).begin(); it != MatchIterator(); ++it) ++n;
  return n;
}

// A limit of 0 means every match is replaced. The text between and after matches is copied
// unchanged.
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
  return replace_with(
      text, [&](const Match&) { return std::string(replacement); }, limit);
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
          // An all-digit reference is a group number; any other reference is looked up as a name.
          // An unknown name inserts nothing.
          const bool digits = !ref.empty() && std::all_of(ref.begin(), ref.end(), [](char c) {
            return c >= '0' && c <= '9';
          });
          if (digits) {
            std::size_t index = 0;
            for (char c : ref) {
              index = index * 10 + static_cast<std::size_t>(c - '0');
              // Accumulation stops once the value passes one million, so a long run of digits
              // cannot overflow size_t.
              if (index > 1000000) break;
            }
            out += m.group_or_empty(index);
          } else if (auto index = group_index(ref)) {
            out += m.group_or_empty(*index);
          }
        };
        // "$$" gives "$". "${ref}" and "$ref" take a reference, the bare form taking the longest
        // run of letters, digits and underscores, so "$1x" looks up the name "1x". A "$" that
        // comes last, is followed by anything else, or opens an unclosed "${" is copied as is.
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

// Backslash-escapes each listed character and copies every other byte, non-ASCII included.
// Example: "a.b" becomes "a\.b".
std::string escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    switch (c) {
      case '\\':
      case '.':
      case '+':
      case '*':
      case '?':
      case '(':
      case ')':
      case '|':
      case '[':
      case ']':
      case '{':
      case '}':
      case '^':
      case '$':
      case '#':
      case '&':
      case '-':
      case '~':
        out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kvr_core::regex
