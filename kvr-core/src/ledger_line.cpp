// The ledger line's writer (event_line) and its fast reader (LightRecord); the format they
// share is described in ledger_line.hpp.
#include "ledger_line.hpp"

#include <algorithm>
#include <cstring>

#include "kvr_core/hash.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::ledger {

// Writes one compact JSONL record with fixed key order and no spaces, ending in a line feed. An
// absent parent_sha is written as null. This is the shape LightRecord::read accepts.
std::string event_line(const LedgerEvent& event) {
  std::string line = "{\"seq\":";
  line += std::to_string(event.seq);
  line += ",\"ts\":";
  json::append_string_literal(line, event.ts);
  line += ",\"kind\":";
  json::append_string_literal(line, event.kind);
  line += ",\"payload\":";
  line += json::to_compact(event.payload);
  line += ",\"payload_sha\":";
  json::append_string_literal(line, event.payload_sha);
  line += ",\"parent_sha\":";
  if (event.parent_sha) {
    json::append_string_literal(line, *event.parent_sha);
  } else {
    line += "null";
  }
  line += ",\"sha\":";
  json::append_string_literal(line, event.sha);
  line += "}\n";
  return line;
}

namespace detail {

// Accepts only a quoted string with no backslash and no control byte, so anything needing
// unescaping fails over to the full decoder. On success, out views the raw content inside the line
// and p_ sits just past the closing quote.
bool LightRecord::string(std::string_view& out) {
  skip_ws();
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = ++p_;
  while (end_ - p_ >= 8 && !text::word::has_json_stop(text::word::load(p_))) p_ += 8;
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
    ++p_;
  }
  return false;
}

// Expects p_ at the number's first character. Leading zeros such as "01" are refused, as are
// fractions and exponents. node.raw keeps the text as written.
bool LightRecord::number(Node& node) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
  if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
  std::uint64_t magnitude = 0;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
    const auto digit = static_cast<std::uint64_t>(*p_ - '0');
    // The overflow test refuses the digit that would pass UINT64_MAX, so 18446744073709551615 is
    // read but 18446744073709551616 is not.
    if (magnitude > (UINT64_MAX - digit) / 10) return false;  // read as a float
    magnitude = magnitude * 10 + digit;
    ++p_;
  }
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  node.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
  // An integer without fraction or exponent: "-0" is the integer 0, written "0".
  if (!negative || magnitude == 0) {
    if (negative) node.raw = node.raw.substr(1);
    node.kind = Node::Kind::Unsigned;
    node.number = magnitude;
    return true;
  }
  // Below the signed range reads as a float.
  if (magnitude > 9223372036854775808ull) return false;
  node.kind = Node::Kind::Negative;
  return true;
}

// Appends a node for the value at p_ and reports its index. Children are chained through
// first_child and next_sibling in source order. nodes_ is always reached by index, because
// emplace_back in the recursion can reallocate and a held reference would dangle.
bool LightRecord::value(int depth, std::string_view key, std::uint32_t& index) {
  skip_ws();
  if (p_ == end_) return false;
  index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_[index].key = key;
  const char c = *p_;
  // The literal must match in full, so a line ending in "nul" fails.
  const auto literal = [&](std::string_view word, Node::Kind kind) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    nodes_[index].kind = kind;
    nodes_[index].raw = std::string_view(p_, word.size());
    p_ += word.size();
    return true;
  };
  switch (c) {
    case 'n': return literal("null", Node::Kind::Null);
    case 't': return literal("true", Node::Kind::True);
    case 'f': return literal("false", Node::Kind::False);
    case '"': {
      std::string_view s;
      if (!string(s)) return false;
      nodes_[index].kind = Node::Kind::String;
      nodes_[index].raw = s;
      return true;
    }
    case '[':
    case '{': {
      // The payload root sits at depth 0, so a container whose own depth would pass
      // PAYLOAD_DEPTH_LIMIT is refused.
      if (depth + 1 > PAYLOAD_DEPTH_LIMIT) return false;
      const bool object = c == '{';
      nodes_[index].kind = object ? Node::Kind::Object : Node::Kind::Array;
      ++p_;
      const char close = object ? '}' : ']';
      if (eat(close)) return true;
      std::uint32_t last = NONE;
      for (;;) {
        std::string_view member_key;
        // An object member needs an escape-free key string followed by a colon.
        if (object && (!string(member_key) || !eat(':'))) return false;
        std::uint32_t child = NONE;
        if (!value(depth + 1, member_key, child)) return false;
        if (last == NONE) {
          nodes_[index].first_child = child;
        } else {
          nodes_[last].next_sibling = child;
        }
        last = child;
        // After a comma another value must follow. In "[1,]" the value step reaches ']', tries it
        // as a number, and fails.
        if (eat(',')) continue;
        return eat(close);
      }
    }
    default: {
      // Any other character is tried as a number. The node is copied whole, so key is set again on
      // the copy.
      Node node;
      if (!number(node)) return false;
      node.key = key;
      nodes_[index] = node;
      return true;
    }
  }
}

// Writes the node's canonical text into canon_ and records its span in canon_begin and canon_end.
// It returns false where only the full reader can decide.
bool LightRecord::write_canonical(std::uint32_t index) {
  nodes_[index].canon_begin = static_cast<std::uint32_t>(canon_.size());
  switch (nodes_[index].kind) {
    case Node::Kind::String:
      // Content without escapes or control characters is written back unchanged.
      canon_ += '"';
      canon_ += nodes_[index].raw;
      canon_ += '"';
      break;
    case Node::Kind::Array: {
      canon_ += '[';
      for (std::uint32_t c = nodes_[index].first_child; c != NONE; c = nodes_[c].next_sibling) {
        if (c != nodes_[index].first_child) canon_ += ',';
        if (!write_canonical(c)) return false;
      }
      canon_ += ']';
      break;
    }
    case Node::Kind::Object: {
      // order_ works as a shared stack. This object pushes its children's indices past start,
      // sorts that slice by node_object_key_cmp, and pops it with resize(start). Nested objects
      // push and pop above the slice, and it is read by index, so the slice stays intact.
      const std::size_t start = order_.size();
      for (std::uint32_t c = nodes_[index].first_child; c != NONE; c = nodes_[c].next_sibling)
        order_.push_back(c);
      const std::size_t count = order_.size() - start;
      std::sort(order_.begin() + static_cast<std::ptrdiff_t>(start), order_.end(),
                [this](std::uint32_t a, std::uint32_t b) {
                  return hash::node_object_key_cmp(nodes_[a].key, nodes_[b].key) < 0;
                });
      canon_ += '{';
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t c = order_[start + k];
        // A repeated key keeps its last value at its first place: the full reader's job.
        if (k > 0 && nodes_[order_[start + k - 1]].key == nodes_[c].key) return false;
        if (k > 0) canon_ += ',';
        canon_ += '"';
        canon_ += nodes_[c].key;
        canon_ += "\":";
        if (!write_canonical(c)) return false;
      }
      canon_ += '}';
      order_.resize(start);
      break;
    }
    // Numbers and literals are written from raw. "-0" was already reduced to "0" by number().
    default: canon_ += nodes_[index].raw; break;
  }
  nodes_[index].canon_end = static_cast<std::uint32_t>(canon_.size());
  return true;
}

// Resets every member so one LightRecord can be reused. All views point into line, which must
// outlive them.
bool LightRecord::read(std::string_view line) {
  p_ = line.data();
  end_ = line.data() + line.size();
  nodes_.clear();
  order_.clear();
  canon_.clear();
  root_ = NONE;
  parent_sha.reset();

  // Each field has its own bit, which catches repeated keys and, at the end, missing ones.
  enum : unsigned {
    SEQ = 1,
    TS = 2,
    KIND = 4,
    PAYLOAD = 8,
    PAYLOAD_SHA = 16,
    PARENT = 32,
    SHA = 64
  };
  unsigned seen = 0;
  // An empty object is refused here; the full decoder handles it instead.
  if (!eat('{') || peek('}')) return false;
  for (;;) {
    std::string_view key;
    if (!string(key) || !eat(':')) return false;
    unsigned bit;
    if (key == "seq")
      bit = SEQ;
    else if (key == "ts")
      bit = TS;
    else if (key == "kind")
      bit = KIND;
    else if (key == "payload")
      bit = PAYLOAD;
    else if (key == "payload_sha")
      bit = PAYLOAD_SHA;
    else if (key == "parent_sha")
      bit = PARENT;
    else if (key == "sha")
      bit = SHA;
    else
      return false;
    if (seen & bit) return false;
    seen |= bit;
    std::string_view text;
    switch (bit) {
      case SEQ: {
        skip_ws();
        Node n;
        // A signed seq ("-0" too) is the full decoder's to refuse.
        if (p_ == end_ || *p_ == '-' || !number(n) || n.kind != Node::Kind::Unsigned) return false;
        seq = n.number;
        break;
      }
      case TS:
        if (!string(text)) return false;
        break;
      case KIND:
        if (!string(kind)) return false;
        break;
      case PAYLOAD:
        // The payload root is read at depth 0 with an empty key, and its index lands in root_.
        if (!value(0, {}, root_)) return false;
        break;
      case PAYLOAD_SHA:
        if (!string(payload_sha)) return false;
        break;
      case PARENT:
        skip_ws();
        // A null parent leaves parent_sha reset, as cleared at the top.
        if (static_cast<std::size_t>(end_ - p_) >= 4 && std::string_view(p_, 4) == "null") {
          p_ += 4;
        } else {
          if (!string(text)) return false;
          parent_sha = text;
        }
        break;
      // Only SHA is left for the default branch.
      default:
        if (!string(sha)) return false;
        break;
    }
    if (eat(',')) continue;
    if (!eat('}')) return false;
    break;
  }
  // Only white space may follow the closing brace. The caller passes the line without its line
  // feed.
  skip_ws();
  if (p_ != end_) return false;
  // Every field but parent_sha is required, and a missing parent_sha counts as null. seen = 95,
  // which lacks only PARENT (32), passes because 95 | 32 = 127.
  if ((seen | PARENT) != (SEQ | TS | KIND | PAYLOAD | PAYLOAD_SHA | PARENT | SHA)) return false;
  if (!write_canonical(root_)) return false;
  // ChainCheck compares this hash of the canonical payload text with the recorded payload_sha.
  computed_payload_sha = hash::sha256_hex(canon_);
  return true;
}

}  // namespace detail

}  // namespace kvr_core::ledger
