// The ledger line, one format with a writer and a fast reader:
//
//   {"seq":N,"ts":"…","kind":"…","payload":P,"payload_sha":"…","parent_sha":"…"|null,"sha":"…"}
//
// one compact JSON object and a line feed. event_line (declared in ledger.hpp) writes it:
// keys in that order, no white space, strings with the JSON writer's escapes, P as
// json::to_compact writes it. LightRecord reads such a line back without building JSON
// values (it also takes white space and keys in any order) and writes the payload's
// canonical text (hash.hpp) straight from what it read. A line it declines is read by the
// full decoder instead; the streaming reader's test holds both readers to the same
// results on every line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/ledger.hpp"

namespace kvr_core::ledger::detail {

// ---- Light reading of records in the writer's own form ---------------------------------
// A record whose strings have no escapes, whose numbers are plain integers, whose objects
// repeat no key and whose payload stays within the nesting limit is read into a flat
// list of nodes pointing into the line; its canonical text is then written straight from
// the nodes. Anything else is left to the full decoder, which also owns every reason
// text: this reader only ever says "not mine".

constexpr std::uint32_t NONE = 0xffffffffu;
constexpr int PAYLOAD_DEPTH_LIMIT = 126;  // with the record itself, 127 levels

struct Node {
  enum class Kind : std::uint8_t { Null, True, False, Unsigned, Negative, String, Array, Object };
  Kind kind = Kind::Null;
  std::string_view raw;  // literal text of scalars; content of strings (no quotes)
  std::string_view key;  // member key (no quotes) inside an object
  std::uint64_t number = 0;
  std::uint32_t first_child = NONE;
  std::uint32_t next_sibling = NONE;
  std::uint32_t canon_begin = 0;
  std::uint32_t canon_end = 0;
};

class LightRecord final : public PayloadView {
 public:
  // True when the line is a record in the light form; its fields are then set.
  bool read(std::string_view line);

  std::uint64_t seq = 0;
  std::string_view kind, payload_sha, sha;
  std::optional<std::string_view> parent_sha;
  std::string computed_payload_sha;

  bool has(Path path) const override { return find(path) != NONE; }
  std::optional<std::string_view> string_at(Path path) const override {
    const std::uint32_t i = find(path);
    if (i == NONE || nodes_[i].kind != Node::Kind::String) return std::nullopt;
    return nodes_[i].raw;
  }
  std::optional<std::uint64_t> unsigned_at(Path path) const override {
    const std::uint32_t i = find(path);
    if (i == NONE || nodes_[i].kind != Node::Kind::Unsigned) return std::nullopt;
    return nodes_[i].number;
  }
  std::optional<std::string> canonical_at(Path path) const override {
    const std::uint32_t i = find(path);
    if (i == NONE) return std::nullopt;
    return canon_.substr(nodes_[i].canon_begin, nodes_[i].canon_end - nodes_[i].canon_begin);
  }
  bool canonical_into(Path path, std::string& out) const override {
    const std::uint32_t i = find(path);
    if (i == NONE) return false;
    out.assign(canon_, nodes_[i].canon_begin, nodes_[i].canon_end - nodes_[i].canon_begin);
    return true;
  }

 private:
  std::uint32_t find(Path path) const {
    std::uint32_t at = root_;
    for (std::string_view key : path) {
      if (at == NONE || nodes_[at].kind != Node::Kind::Object) return NONE;
      std::uint32_t child = nodes_[at].first_child;
      while (child != NONE && nodes_[child].key != key) child = nodes_[child].next_sibling;
      at = child;
    }
    return at;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool eat(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char c) {
    skip_ws();
    return p_ != end_ && *p_ == c;
  }
  bool string(std::string_view& out);
  bool number(Node& node);
  bool value(int depth, std::string_view key, std::uint32_t& index);
  bool write_canonical(std::uint32_t index);

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> order_;  // member sorting scratch, one segment per open object
  std::string canon_;
  std::uint32_t root_ = NONE;
};

}  // namespace kvr_core::ledger::detail
