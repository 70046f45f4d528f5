// Phase 1 of the pattern translation (see internal.hpp): the Unicode sets behind \s \d
// \w, taken from ICU so that the whole program uses one Unicode version, written out as
// RE2 bracket-class bodies, and the word / non-word kind of a character or a set.
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "internal.hpp"

namespace kvr_core::regex::detail {

namespace {

// Built once, kept for the life of the process, read-only (frozen) once shared.
const icu::UnicodeSet* build_set(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto* set = new icu::UnicodeSet(icu::UnicodeString(pattern, -1, US_INV), status);
  // Memory running out is the command's refusal (the set is built again at the next use);
  // any other failure is a pattern this program cannot run without.
  if (status == U_MEMORY_ALLOCATION_ERROR) {
    delete set;
    throw std::bad_alloc();
  }
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "kvr_core::regex: ICU set %s: %s\n", pattern, u_errorName(status));
    std::abort();
  }
  set->freeze();
  return set;
}

}  // namespace

const icu::UnicodeSet& white_space_set() {
  static const icu::UnicodeSet* set = build_set("[:White_Space:]");
  return *set;
}
const icu::UnicodeSet& digit_set() {
  static const icu::UnicodeSet* set = build_set("[:Nd:]");
  return *set;
}
const icu::UnicodeSet& word_set() {
  static const icu::UnicodeSet* set =
      build_set("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
  return *set;
}

icu::UnicodeSet thawed(const icu::UnicodeSet& set) {
  icu::UnicodeSet copy;
  copy.addAll(set);
  return copy;
}

namespace {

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

}  // namespace

const ClassBodies& bodies() {
  static const ClassBodies b{
      class_body(white_space_set(), false), class_body(white_space_set(), true),
      class_body(digit_set(), false),       class_body(digit_set(), true),
      class_body(word_set(), false),        class_body(word_set(), true),
  };
  return b;
}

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

}  // namespace kvr_core::regex::detail
