// Authoring: turns a draft into the exact soul.md text that will be sealed, and decides
// whether that text may be sealed. Pure computation; nothing is written anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_studio/records.hpp"

namespace kvr_studio_lib {

inline constexpr std::size_t MAX_DRAFT_BYTES = 524288;
inline constexpr std::size_t MAX_SOUL_MD_BYTES = 524288;
inline constexpr std::size_t MAX_LIST_ITEMS = 32;

// Appends a length refusal when text has more than max_chars characters, then a
// control-character refusal at the first character other than TAB, LF, CR or a
// printable one (C0 controls, DEL and the C1 controls are refused).
void validate_text(std::vector<std::string>& errors, std::string_view label, std::string_view text,
                   std::size_t max_chars);

// The words of text joined by single spaces; fallback when there are none.
std::string one_line(std::string_view text, std::string_view fallback);
// A multi-line text made safe inside a markdown section: line endings unified, trimmed,
// lines that would open a heading or a fence escaped with a backslash.
std::string safe_block(std::string_view text, std::string_view fallback);
// safe_block(text, "—") with "> " in front of every line.
std::string blockquote(std::string_view text);

// Fills the soul.md template; soul_id is "pending" or a soul id.
std::string render_authored_markdown(const AuthorDraft& draft, std::string_view soul_id);

// Validates, renders twice and checks the result with the core. Never fails: every
// problem is an entry of errors, and the rendered text is always returned.
AuthorOut author_in(const AuthorDraft& draft);

}  // namespace kvr_studio_lib
