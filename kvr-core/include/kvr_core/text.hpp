// Text rules shared by every module: Unicode White_Space trimming, the line-splitting
// rule, UTF-8 checks, scalar-value counts, display of paths, NFKD and full lower-casing,
// UTF-16 views. Each rule lives here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvr_core::text {

// The Unicode White_Space property: [\t\n\v\f\r\x{85}\p{Z}] (U+0085, U+3000 included).
bool is_white_space(char32_t c);
// Removes leading and trailing White_Space characters (input must be valid UTF-8).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Lines end at each U+000A (not part of the line); a U+000D just before it is dropped;
// a last line without U+000A is a line; a final U+000A starts no empty line.
std::vector<std::string_view> split_lines(std::string_view s);

// The same lines one at a time, without building the list (a text may hold millions):
//   for (std::string_view line : text::lines(s)) ...
class Lines {
 public:
  class iterator {
   public:
    iterator() = default;  // the end
    explicit iterator(std::string_view s) : rest_(s), done_(s.empty()) { advance(); }
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(const iterator& other) const { return finished_ && other.finished_; }

   private:
    void advance();
    std::string_view rest_;
    std::string_view line_;
    bool done_ = true;      // no line left to take
    bool finished_ = true;  // past the last line
  };
  explicit Lines(std::string_view s) : text_(s) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};
inline Lines lines(std::string_view s) { return Lines(s); }

bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal invalid UTF-8 sequence by U+FFFD.
std::string to_valid_utf8_lossy(std::string_view bytes);
// A path rendered as text, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);
// Number of Unicode scalar values (input must be valid UTF-8).
std::size_t char_count(std::string_view s);

// Unicode compatibility decomposition and full (not simple) lower-casing.
std::string nfkd(std::string_view s);
std::string to_lower_full(std::string_view s);
std::u16string to_utf16(std::string_view s);

// Tests on eight bytes at once (the "has zero byte" tests), exact for the word as a
// whole, so a scan can pass a word that holds no byte it stops at in one step.
namespace word {
inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline constexpr std::uint64_t ONES = 0x0101010101010101ull;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
// Nonzero when some byte is below n (n at most 0x80).
inline std::uint64_t below(std::uint64_t w, unsigned char n) { return (w - ONES * n) & ~w & HIGHS; }
// Nonzero when some byte equals b.
inline std::uint64_t equal(std::uint64_t w, unsigned char b) { return below(w ^ (ONES * b), 1); }
// True when some byte is one a JSON string literal cannot hold as it is: a quotation
// mark, a backslash or a control character.
inline bool has_json_stop(std::uint64_t w) {
  return (below(w, 0x20) | equal(w, '"') | equal(w, '\\')) != 0;
}
}  // namespace word

}  // namespace kvr_core::text
