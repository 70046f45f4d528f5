// Phase 3 of the pattern translation (see internal.hpp): every \b and \B decided from
// the tree itself, since RE2's own boundaries know only ASCII word characters. For each
// one, first_of / last_of / before / after compute the kinds of character (W, N) that can
// stand on either side, E marking "nothing consumed, look further" and O "outside the
// match". A boundary the tree cannot decide is refused by throwing ParseError.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal.hpp"

namespace kvr_core::regex::detail {

namespace {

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

// A class that matches nothing: a boundary that can never hold.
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
  const Node* top = nullptr;
  // Context requirements of each branch of `top`.
  std::vector<Context> lead, trail;
};

// The branch of the top alternation that every path through n takes, or nullopt when
// some path avoids n within its branch (another alternation or a repetition). A node
// above the top alternation is on every path of every branch: SIZE_MAX.
std::optional<std::size_t> branch_of(const Node& n, const Node* top) {
  std::size_t branch = SIZE_MAX;
  for (const Node *child = &n, *p = n.parent; p != nullptr; child = p, p = p->parent) {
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

void resolve_each(Node& n, Translation& t) {
  for (auto& k : n.kids) resolve_each(*k, t);
  if (n.kind != Kind::Assert || (n.anchor != Anchor::Boundary && n.anchor != Anchor::NotBoundary))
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

}  // namespace

EdgeContexts resolve_boundaries(Node& root) {
  Translation t;
  t.top = top_alternation(root);
  t.lead.assign(t.top->kids.size(), CALL);
  t.trail.assign(t.top->kids.size(), CALL);
  resolve_each(root, t);
  return EdgeContexts{hoist(t.lead), hoist(t.trail)};
}

}  // namespace kvr_core::regex::detail
