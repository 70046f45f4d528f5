#include "kvr_core/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace kvr_core::text {

namespace {

// Decodes the scalar value starting at s[i]; advances i. Invalid bytes give -1 and
// advance by at least one byte.
int32_t next_char(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  U8_NEXT(p, pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

int32_t prev_char(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  U8_PREV(p, 0, pos, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not form
// one; `prefix` then receives the length of the maximal subpart (at least 1), the unit
// that the substitution rule replaces by one U+FFFD.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t& prefix) {
  const auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = b(i);
  prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t c = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    prefix = k + 1;
  }
  return need;
}

// ICU marks a string it could not allocate as bogus and goes on; here that is memory
// running out, never a silently empty or unchanged text.
const icu::UnicodeString& allocated(const icu::UnicodeString& u) {
  if (u.isBogus()) throw std::bad_alloc();
  return u;
}

icu::UnicodeString to_icu(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  allocated(u);
  return u;
}

std::string from_icu(const icu::UnicodeString& u) {
  allocated(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// White_Space among the ASCII characters: the blank and U+0009 to U+000D.
bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_space(static_cast<unsigned char>(c));
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case, without a decode
      if (!is_ascii_space(b)) break;
      ++i;
      continue;
    }
    std::size_t next = i;
    const int32_t c = next_char(s, next);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0) {
    const auto b = static_cast<unsigned char>(s[i - 1]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) break;
      --i;
      continue;
    }
    std::size_t prev = i;
    const int32_t c = prev_char(s, prev);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    i = prev;
  }
  return s.substr(0, i);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

void Lines::iterator::advance() {
  finished_ = done_;
  if (done_) return;
  const std::size_t nl = rest_.find('\n');
  if (nl == std::string_view::npos) {
    line_ = rest_;
    done_ = true;
    return;
  }
  line_ = rest_.substr(0, nl);
  if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
  rest_.remove_prefix(nl + 1);
  done_ = rest_.empty();  // a final line feed starts no empty line
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view line : lines(s)) out.push_back(line);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time, the common case.
    if (i + 8 <= bytes.size() && (word::load(bytes.data() + i) & word::HIGHS) == 0) {
      i += 8;
      continue;
    }
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t prefix;
    const std::size_t n = valid_sequence_length(bytes, i, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix;
    const std::size_t n = valid_sequence_length(bytes, i, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return to_valid_utf8_lossy(path.native());
}

std::size_t char_count(std::string_view s) {
  // Every byte but the continuation bytes (10xxxxxx) starts a scalar value; those are
  // counted eight at a time: bit 7 set and bit 6 clear.
  std::size_t continuation = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = word::load(s.data() + i);
    continuation += static_cast<std::size_t>(__builtin_popcountll(w & ~(w << 1) & word::HIGHS));
  }
  for (; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) ++continuation;
  }
  return s.size() - continuation;
}

std::string nfkd(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString result = normalizer->normalize(to_icu(s), status);
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status)) return std::string(s);
  return from_icu(result);
}

std::string to_lower_full(std::string_view s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = to_icu(s);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::u16string to_utf16(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

}  // namespace kvr_core::text
