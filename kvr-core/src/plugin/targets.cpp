// Which hosts a plugin is built for, and what its folder is called.
#include <algorithm>

#include "kvr_core/plugin.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::plugin {

namespace {

// Maps an alternative spelling to its host id, for example "claude_code" to "claude-code". A word
// missing from the table comes back unchanged, so an unknown word is only rejected later, by
// is_host_id.
std::string_view alias_of(std::string_view word) {
  struct Alias {
    std::string_view word, host;
  };
  static constexpr Alias ALIASES[] = {
      {"claude", "claude-code"}, {"claudecode", "claude-code"},    {"claude_code", "claude-code"},
      {"vs-code", "vscode"},     {"visual-studio-code", "vscode"},
  };
  for (const auto& a : ALIASES) {
    if (a.word == word) return a.host;
  }
  return word;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Drops the combining diacritical marks U+0300..U+036F (UTF-8 CC 80..CD AF).
std::string strip_combining_marks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A two-byte mark is dropped whole by stepping i past its second byte. A lone CC or CD as the
  // final byte is kept, because the check needs a following byte.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if ((b == 0xCC && n >= 0x80 && n <= 0xBF) || (b == 0xCD && n >= 0x80 && n <= 0xAF)) {
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

bool is_host_id(std::string_view word) {
  return std::find(HOST_IDS.begin(), HOST_IDS.end(), word) != HOST_IDS.end();
}

// Splits on commas, then trims, lowercases and alias-maps each piece, keeping only its first
// appearance. Empty pieces, as in "codex,,cursor", are ignored.
Result<std::vector<std::string>> resolve_plugin_targets(std::string_view request) {
  const std::string valid = text::to_valid_utf8_lossy(request);
  std::vector<std::string> words;
  std::string_view rest = valid;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const std::string word = text::to_lower_full(text::trim(piece));
    if (!word.empty()) {
      std::string mapped(alias_of(word));
      if (!contains(words, mapped)) words.push_back(std::move(mapped));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (words.empty()) return fail(KvrError::message("at least one plugin target is required"));

  // "all" alone yields every id in HOST_IDS, and "all,codex" fails. "all,universal" also fails:
  // both words stay in the list, so its size is two.
  if (contains(words, "universal") || contains(words, "all")) {
    if (words.size() != 1) {
      return fail(
          KvrError::message("all/universal cannot be combined with individual plugin targets"));
    }
    return std::vector<std::string>(HOST_IDS.begin(), HOST_IDS.end());
  }

  // Every unknown word is gathered, comma-joined, so that one error names all of them at once.
  std::string unsupported;
  for (const auto& w : words) {
    if (is_host_id(w)) continue;
    if (!unsupported.empty()) unsupported += ',';
    unsupported += w;
  }
  if (!unsupported.empty()) {
    return fail(KvrError::message("unsupported plugin target \"" + unsupported +
                                  "\" — use universal, codex, claude-code, vscode, or cursor"));
  }

  // The output follows HOST_IDS order, not request order: "cursor, Codex" gives codex before
  // cursor when HOST_IDS lists it first.
  std::vector<std::string> resolved;
  for (auto host : HOST_IDS) {
    if (contains(words, host)) resolved.emplace_back(host);
  }
  return resolved;
}

Result<std::string> normalize_plugin_name(std::string_view raw) {
  // NFKD followed by dropping the combining marks turns an accented letter such as "é" into its
  // plain base letter before the ASCII filter runs.
  const std::string stripped = strip_combining_marks(text::nfkd(text::to_valid_utf8_lossy(raw)));

  // A hyphen before an ASCII capital that follows an ASCII lower-case letter or digit.
  // In UTF-8 an ASCII byte is always a whole character, so the byte before is the
  // character before.
  std::string split;
  split.reserve(stripped.size() + stripped.size() / 4);
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    const char c = stripped[i];
    // For example, "MyPlugin2Go" becomes "My-Plugin2-Go": a hyphen goes before 'P' (after 'y') and
    // before 'G' (after '2'), but none before the leading 'M'.
    if (i > 0 && c >= 'A' && c <= 'Z' && is_ascii_lower_or_digit(stripped[i - 1])) {
      split.push_back('-');
    }
    split.push_back(c);
  }

  // Every run of characters outside a-z0-9 becomes one hyphen; a non-ASCII character is
  // made only of non-ASCII bytes, so a byte-wise run is the same run of characters.
  const std::string lower = text::to_lower_full(split);
  std::string name;
  name.reserve(lower.size());
  // After lowercasing, "my-plugin2-go" passes through unchanged, while "A  b!" collapses to "a-b-"
  // because each non-matching run becomes a single hyphen.
  for (const char c : lower) {
    if (is_ascii_lower_or_digit(c)) {
      name.push_back(c);
    } else if (name.empty() || name.back() != '-') {
      name.push_back('-');
    }
  }
  // A name made only of hyphens, or an empty one (for example "!!!" or ""), has no letter or digit
  // left.
  const auto first = name.find_first_not_of('-');
  if (first == std::string::npos) {
    return fail(KvrError::message("plugin name must contain at least one ASCII letter or digit"));
  }
  // Trims leading and trailing hyphens. find_last_not_of cannot fail here, because a non-hyphen
  // was just found.
  name = name.substr(first, name.find_last_not_of('-') - first + 1);
  // The 64-character limit applies to the trimmed result, not to the raw request.
  if (name.size() > 64) {
    return fail(
        KvrError::message("plugin name must be 64 characters or fewer after normalization"));
  }
  return name;
}

Result<void> check_reserved_plugin_name(std::string_view plugin_name,
                                        const std::vector<std::string>& targets) {
  // Names are reserved only when claude-code is among the targets; for any other target set every
  // name passes.
  if (!contains(targets, "claude-code")) return {};
  const auto reserved = [plugin_name](std::string_view why) {
    return fail(KvrError::message("plugin name \"" + std::string(plugin_name) +
                                  "\" is reserved by the claude-code host" + std::string(why) +
                                  "; choose another plugin name"));
  };

  static constexpr std::string_view RESERVED[] = {"claude", "claude-code", "claude-mods",
                                                  "anthropic", "anthropics"};
  if (std::find(std::begin(RESERVED), std::end(RESERVED), plugin_name) != std::end(RESERVED)) {
    return reserved("");
  }
  static constexpr std::string_view RESERVED_PREFIXES[] = {"claude-", "anthropic-", "anthropics-",
                                                           "cc-plugin-"};
  for (std::string_view prefix : RESERVED_PREFIXES) {
    // A name shorter than the prefix compares a shorter string and so never matches.
    if (plugin_name.substr(0, prefix.size()) == prefix) {
      return reserved(": it begins with \"" + std::string(prefix) + "\"");
    }
  }

  // A normalised name is words of a-z0-9 joined by single hyphens.
  std::vector<std::string_view> words;
  // Splits the name on hyphens. A name without a hyphen yields one word; "a-b" yields "a" and "b".
  for (std::string_view rest = plugin_name;;) {
    const auto hyphen = rest.find('-');
    words.push_back(rest.substr(0, hyphen));
    if (hyphen == std::string_view::npos) break;
    rest.remove_prefix(hyphen + 1);
  }
  // "my-official-claude" is rejected as neighbours and "claudeofficial-x" as joined.
  // "official-x-claude" passes, because the two words are not adjacent.
  for (const std::string brand : {"claude", "anthropic"}) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const bool joined = words[i] == "official" + brand || words[i] == brand + "official";
      const bool neighbours =
          i + 1 < words.size() && ((words[i] == "official" && words[i + 1] == brand) ||
                                   (words[i] == brand && words[i + 1] == "official"));
      if (joined || neighbours) return reserved(": it puts \"official\" beside \"" + brand + "\"");
    }
  }
  return {};
}

Result<std::string> resolve_plugin_name(std::string_view requested,
                                        const std::vector<std::string>& targets) {
  KVR_ASSIGN(std::string name, normalize_plugin_name(requested));
  KVR_TRY(check_reserved_plugin_name(name, targets));
  return name;
}

std::string target_mode(const std::vector<std::string>& targets) {
  // "universal" requires exactly four entries that include every host in HOST_IDS.
  if (targets.size() == 4 &&
      std::all_of(HOST_IDS.begin(), HOST_IDS.end(),
                  [&](std::string_view host) { return contains(targets, host); })) {
    return "universal";
  }
  // A single target reports its own id. Every other size, zero included, reports "multi".
  if (targets.size() == 1) return targets.front();
  return "multi";
}

}  // namespace kvr_core::plugin
