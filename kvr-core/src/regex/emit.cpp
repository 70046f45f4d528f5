// Phase 4 of the pattern translation (see internal.hpp): the resolved tree written back
// as RE2 text, and the hidden groups that consume a context character before or after
// the match. Cannot fail: every node already holds valid RE2 text or RE2 decides.
#include "internal.hpp"

namespace kvr_core::regex::detail {

namespace {

void emit_into(const Node& n, std::string& out) {
  switch (n.kind) {
    case Kind::Atom:
    case Kind::Assert:
    case Kind::Flags: out += n.text; return;
    case Kind::Concat:
      for (const auto& k : n.kids) emit_into(*k, out);
      return;
    case Kind::Alt:
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (i) out += '|';
        emit_into(*n.kids[i], out);
      }
      return;
    case Kind::Group:
      out += n.text;
      emit_into(*n.kids[0], out);
      out += ')';
      return;
    case Kind::Repeat:
      emit_into(*n.kids[0], out);
      out += n.text;
      return;
  }
}

}  // namespace

std::string emit(const Node& root) {
  std::string out;
  emit_into(root, out);
  return out;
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

}  // namespace kvr_core::regex::detail
