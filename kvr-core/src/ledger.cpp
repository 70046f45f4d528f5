#include "kvr_core/ledger.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kvr_core/hash.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::ledger {

namespace {

constexpr std::string_view MALFORMED = "Refusing malformed ledger: ";

KvrError malformed(std::string_view what) { return KvrError::message(std::string(MALFORMED) + std::string(what)); }
KvrError not_utf8() { return malformed("contents are not valid UTF-8"); }
KvrError partial_record() { return malformed("final JSONL record is partial (missing newline)"); }

const json::RecordSpec& event_spec() {
  static const json::RecordSpec SPEC{
      "LedgerEvent",
      {
          {"seq", json::FieldType::U64},
          {"ts", json::FieldType::String},
          {"kind", json::FieldType::String},
          {"payload", json::FieldType::Any},
          {"payload_sha", json::FieldType::String},
          {"parent_sha", json::FieldType::OptionalString},
          {"sha", json::FieldType::String},
      },
      /*deny_unknown_fields=*/false,
      /*accept_array_form=*/true,
  };
  return SPEC;
}

// The decoder hands back an object of the fields present, in the RecordSpec's field order.
LedgerEvent event_from_record(json::Value&& record) {
  LedgerEvent event;
  event.seq = record["seq"].get<std::uint64_t>();
  event.ts = std::move(record["ts"].get_ref<std::string&>());
  event.kind = std::move(record["kind"].get_ref<std::string&>());
  event.payload = std::move(record["payload"]);
  event.payload_sha = std::move(record["payload_sha"].get_ref<std::string&>());
  if (auto it = record.find("parent_sha"); it != record.end() && it->is_string()) {
    event.parent_sha = std::move(it->get_ref<std::string&>());
  }
  event.sha = std::move(record["sha"].get_ref<std::string&>());
  return event;
}

// Reads one record with the full decoder; failures carry the reader's reason.
Result<LedgerEvent> read_record(std::size_t line_number, std::string_view line) {
  auto record = json::decode_record_text(line, event_spec());
  if (!record) {
    return fail(malformed("invalid JSON event at line " + std::to_string(line_number) + ": " +
                          record.error().text()));
  }
  return event_from_record(std::move(record).value());
}

std::string event_sha_text(std::optional<std::string_view> parent_sha, std::uint64_t seq,
                           std::string_view kind, std::string_view payload_sha) {
  std::string text;
  text.reserve(96 + kind.size());
  text += parent_sha ? *parent_sha : std::string_view("GENESIS");
  text += '|';
  text += std::to_string(seq);
  text += '|';
  text += kind;
  text += '|';
  text += payload_sha;
  return hash::sha256_hex(text);
}

// Pure ASCII is valid UTF-8; most ledger lines are, and this test runs a word at a time.
bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  std::uint64_t any_high = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    any_high |= w;
  }
  for (; i < bytes.size(); ++i) any_high |= static_cast<unsigned char>(bytes[i]);
  return (any_high & 0x8080808080808080ull) == 0;
}

// The file-level rules of ledger.jsonl over lines arriving one by one: the whole file
// must be UTF-8 (checked line by line: a line feed never sits inside a character), the
// last byte must be a line feed, and the first blank or unreadable line is reported
// unless one of those two refusals applies. Lines after the first bad one are only
// checked for UTF-8.
class LineRules {
 public:
  // on_record reads one non-blank record and returns its refusal, if any.
  using OnRecord = std::function<std::optional<KvrError>(std::size_t, std::string_view)>;
  explicit LineRules(OnRecord on_record) : on_record_(std::move(on_record)) {}

  // False when the line is not UTF-8: the file's outcome is then decided.
  bool line(std::string_view line) {
    ++line_number_;
    if (!is_ascii(line) && !text::is_valid_utf8(line)) return false;
    if (first_error_) return true;
    if (text::trim(line).empty()) {
      first_error_ = malformed("blank JSONL record at line " + std::to_string(line_number_));
      return true;
    }
    first_error_ = on_record_(line_number_, line);
    return true;
  }

  // The outcome, given what follows the last line feed.
  Result<void> finish(std::string_view rest) {
    if (!rest.empty()) return fail(text::is_valid_utf8(rest) ? partial_record() : not_utf8());
    if (first_error_) return fail(std::move(*first_error_));
    return {};
  }

 private:
  OnRecord on_record_;
  std::size_t line_number_ = 0;
  std::optional<KvrError> first_error_;
};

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

// Eight bytes at a time: true when none is a quotation mark, a backslash or a control
// character (the bytes a string scan must stop at).
bool plain_word(const char* at) {
  std::uint64_t w;
  std::memcpy(&w, at, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto zero_byte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t quote = zero_byte(w ^ (ones * '"'));
  const std::uint64_t backslash = zero_byte(w ^ (ones * '\\'));
  const std::uint64_t control = (w - ones * 0x20) & ~w & highs;  // some byte below 0x20
  return (quote | backslash | control) == 0;
}

bool LightRecord::string(std::string_view& out) {
  skip_ws();
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = ++p_;
  while (end_ - p_ >= 8 && plain_word(p_)) p_ += 8;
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

bool LightRecord::number(Node& node) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
  if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
  std::uint64_t magnitude = 0;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
    const auto digit = static_cast<std::uint64_t>(*p_ - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return false;  // read as a float
    magnitude = magnitude * 10 + digit;
    ++p_;
  }
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  node.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
  if (!negative) {
    node.kind = Node::Kind::Unsigned;
    node.number = magnitude;
    return true;
  }
  // "-0" reads as a float; below the signed range too.
  if (magnitude == 0 || magnitude > 9223372036854775808ull) return false;
  node.kind = Node::Kind::Negative;
  return true;
}

bool LightRecord::value(int depth, std::string_view key, std::uint32_t& index) {
  skip_ws();
  if (p_ == end_) return false;
  index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_[index].key = key;
  const char c = *p_;
  const auto literal = [&](std::string_view word, Node::Kind kind) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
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
      if (depth + 1 > PAYLOAD_DEPTH_LIMIT) return false;
      const bool object = c == '{';
      nodes_[index].kind = object ? Node::Kind::Object : Node::Kind::Array;
      ++p_;
      const char close = object ? '}' : ']';
      if (eat(close)) return true;
      std::uint32_t last = NONE;
      for (;;) {
        std::string_view member_key;
        if (object && (!string(member_key) || !eat(':'))) return false;
        std::uint32_t child = NONE;
        if (!value(depth + 1, member_key, child)) return false;
        if (last == NONE) {
          nodes_[index].first_child = child;
        } else {
          nodes_[last].next_sibling = child;
        }
        last = child;
        if (eat(',')) continue;
        return eat(close);
      }
    }
    default: {
      Node node;
      if (!number(node)) return false;
      node.key = key;
      nodes_[index] = node;
      return true;
    }
  }
}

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
      const std::size_t start = order_.size();
      for (std::uint32_t c = nodes_[index].first_child; c != NONE; c = nodes_[c].next_sibling) order_.push_back(c);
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
    default:
      canon_ += nodes_[index].raw;
      break;
  }
  nodes_[index].canon_end = static_cast<std::uint32_t>(canon_.size());
  return true;
}

bool LightRecord::read(std::string_view line) {
  p_ = line.data();
  end_ = line.data() + line.size();
  nodes_.clear();
  order_.clear();
  canon_.clear();
  root_ = NONE;
  parent_sha.reset();

  enum : unsigned { SEQ = 1, TS = 2, KIND = 4, PAYLOAD = 8, PAYLOAD_SHA = 16, PARENT = 32, SHA = 64 };
  unsigned seen = 0;
  if (!eat('{') || peek('}')) return false;
  for (;;) {
    std::string_view key;
    if (!string(key) || !eat(':')) return false;
    unsigned bit;
    if (key == "seq") bit = SEQ;
    else if (key == "ts") bit = TS;
    else if (key == "kind") bit = KIND;
    else if (key == "payload") bit = PAYLOAD;
    else if (key == "payload_sha") bit = PAYLOAD_SHA;
    else if (key == "parent_sha") bit = PARENT;
    else if (key == "sha") bit = SHA;
    else return false;
    if (seen & bit) return false;
    seen |= bit;
    std::string_view text;
    switch (bit) {
      case SEQ: {
        skip_ws();
        Node n;
        if (p_ == end_ || !number(n) || n.kind != Node::Kind::Unsigned) return false;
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
        if (!value(0, {}, root_)) return false;
        break;
      case PAYLOAD_SHA:
        if (!string(payload_sha)) return false;
        break;
      case PARENT:
        skip_ws();
        if (static_cast<std::size_t>(end_ - p_) >= 4 && std::string_view(p_, 4) == "null") {
          p_ += 4;
        } else {
          if (!string(text)) return false;
          parent_sha = text;
        }
        break;
      default:
        if (!string(sha)) return false;
        break;
    }
    if (eat(',')) continue;
    if (!eat('}')) return false;
    break;
  }
  skip_ws();
  if (p_ != end_) return false;
  if ((seen | PARENT) != (SEQ | TS | KIND | PAYLOAD | PAYLOAD_SHA | PARENT | SHA)) return false;
  if (!write_canonical(root_)) return false;
  computed_payload_sha = hash::sha256_hex(canon_);
  return true;
}

}  // namespace

// ---- Events and chains --------------------------------------------------------------------

std::string event_sha(const std::optional<std::string>& parent_sha, std::uint64_t seq,
                      std::string_view kind, std::string_view payload_sha) {
  std::optional<std::string_view> parent;
  if (parent_sha) parent = *parent_sha;
  return event_sha_text(parent, seq, kind, payload_sha);
}

std::string utc_timestamp_now() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto ms = now.time_since_epoch().count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  if (millis < 0) {  // before 1970: floor, not truncation toward zero
    millis += 1000;
    seconds -= 1;
  }
  std::tm tm {};
  gmtime_r(&seconds, &tm);
  char buffer[96];  // room for any int the compiler can imagine
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buffer;
}

LedgerEvent build_event(std::string_view kind, json::Value payload, const LedgerEvent* previous) {
  LedgerEvent event;
  if (previous != nullptr) {
    event.seq = previous->seq + 1;
    event.parent_sha = previous->sha;
  } else {
    event.seq = 1;
  }
  event.ts = utc_timestamp_now();
  event.kind = std::string(kind);
  event.payload_sha = hash::hash_payload(payload);
  event.sha = event_sha(event.parent_sha, event.seq, event.kind, event.payload_sha);
  event.payload = std::move(payload);
  return event;
}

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

bool ChainCheck::add(std::uint64_t seq, std::optional<std::string_view> parent_sha, std::string_view kind,
                     std::string_view payload_sha, std::string_view computed_payload_sha,
                     std::string_view sha) {
  if (failure_) return false;
  const auto broken = [&](std::string_view error) {
    LedgerVerify out;
    out.error = std::string(error);
    out.broken_at = seq;
    failure_ = std::move(out);
    return false;
  };
  if (seq != expected_) return broken("chain broken (seq mismatch)");
  const bool parent_ok = parent_sha ? (previous_sha_ && *parent_sha == *previous_sha_) : !previous_sha_;
  if (!parent_ok) return broken("chain broken (parent_sha mismatch)");
  if (kind.empty()) return broken("malformed event (kind must be a nonempty string)");
  if (computed_payload_sha != payload_sha) return broken("tamper (payload_sha mismatch)");
  if (event_sha_text(parent_sha, expected_, kind, payload_sha) != sha) {
    return broken("tamper (sha mismatch — payload altered)");
  }
  ++expected_;
  previous_sha_ = std::string(sha);
  return true;
}

LedgerVerify ChainCheck::result() const {
  if (failure_) return *failure_;
  LedgerVerify out;
  out.ok = true;
  out.count = expected_ - 1;
  out.head_sha = previous_sha_;
  return out;
}

LedgerVerify verify_events(std::span<const LedgerEvent> events) {
  ChainCheck check;
  for (const LedgerEvent& event : events) {
    std::optional<std::string_view> parent;
    if (event.parent_sha) parent = *event.parent_sha;
    if (!check.add(event.seq, parent, event.kind, event.payload_sha, hash::hash_payload(event.payload), event.sha)) {
      break;
    }
  }
  return check.result();
}

// ---- Reading ------------------------------------------------------------------------------

Result<std::vector<LedgerEvent>> parse_ledger_bytes(std::string_view bytes) {
  std::vector<LedgerEvent> events;
  LineRules rules([&](std::size_t number, std::string_view line) -> std::optional<KvrError> {
    auto event = read_record(number, line);
    if (!event) return std::move(event).error();
    events.push_back(std::move(event).value());
    return std::nullopt;
  });
  std::size_t start = 0;
  for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (!rules.line(bytes.substr(start, nl - start))) return fail(not_utf8());
  }
  KVR_TRY(rules.finish(bytes.substr(start)));
  return events;
}

Result<std::vector<LedgerEvent>> load_ledger(const fs::path& path) {
  auto bytes = os::read_file(path);
  if (!bytes) {
    // ENOENT covers a missing folder on the way too.
    if (bytes.error().is_not_found()) return std::vector<LedgerEvent>{};
    return fail(std::move(bytes).error());
  }
  return parse_ledger_bytes(*bytes);
}

Result<void> scan_ledger(const fs::path& path, const std::function<void(const ScannedEvent&)>& on_event) {
  auto opened = os::open_regular_for_read(path);
  if (!opened) {
    if (opened.error().is_not_found()) return {};
    return fail(std::move(opened).error());
  }
  const os::File file = std::move(opened).value();

  LightRecord light;
  LineRules rules([&](std::size_t number, std::string_view line) -> std::optional<KvrError> {
    ScannedEvent event;
    if (light.read(line)) {
      event.seq = light.seq;
      event.kind = light.kind;
      event.payload_sha = light.payload_sha;
      event.computed_payload_sha = light.computed_payload_sha;
      event.parent_sha = light.parent_sha;
      event.sha = light.sha;
      event.payload = &light;
      on_event(event);
      return std::nullopt;
    }
    auto full = read_record(number, line);
    if (!full) return std::move(full).error();
    const std::string computed = hash::hash_payload(full->payload);
    const DomPayload payload(full->payload);
    event.seq = full->seq;
    event.kind = full->kind;
    event.payload_sha = full->payload_sha;
    event.computed_payload_sha = computed;
    if (full->parent_sha) event.parent_sha = *full->parent_sha;
    event.sha = full->sha;
    event.payload = &payload;
    on_event(event);
    return std::nullopt;
  });

  // One buffer, reused: complete lines are handled in place, the unfinished tail moves to
  // the front, and the buffer grows only for a line longer than itself.
  std::string buffer(1u << 20, '\0');
  std::size_t begin = 0;
  std::size_t filled = 0;
  for (;;) {
    while (const void* nl = std::memchr(buffer.data() + begin, '\n', filled - begin)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
      if (!rules.line(std::string_view(buffer.data() + begin, end - begin))) return fail(not_utf8());
      begin = end + 1;
    }
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
      filled -= begin;
      begin = 0;
    }
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    KVR_ASSIGN(const std::size_t got, os::read_some(file, buffer.data() + filled, buffer.size() - filled));
    if (got == 0) break;
    filled += got;
  }
  return rules.finish(std::string_view(buffer.data(), filled));
}

// ---- Payload views over JSON values ---------------------------------------------------------

const json::Value* DomPayload::find(Path path) const {
  const json::Value* at = &value_;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

bool DomPayload::has(Path path) const { return find(path) != nullptr; }

std::optional<std::string_view> DomPayload::string_at(Path path) const {
  const json::Value* v = find(path);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::uint64_t> DomPayload::unsigned_at(Path path) const {
  const json::Value* v = find(path);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> DomPayload::canonical_at(Path path) const {
  const json::Value* v = find(path);
  if (v == nullptr) return std::nullopt;
  return hash::canonical_json(*v);
}

// ---- Appending ------------------------------------------------------------------------------

Result<Ledger> Ledger::open(const fs::path& path) {
  KVR_ASSIGN(std::vector<LedgerEvent> events, load_ledger(path));
  const LedgerVerify check = verify_events(events);
  if (!check.ok) {
    return fail(KvrError::message("Refusing invalid ledger: " + check.error.value_or("")));
  }
  return Ledger(path, std::move(events));
}

Result<LedgerEvent> Ledger::append(std::string_view kind, json::Value payload) {
  if (kind.empty()) return fail(KvrError::message("kind must be a nonempty string"));
  // The file is read and checked as a stream, like verification: the same refusals in
  // the same order as loading it whole, without building every event.
  ChainCheck check;
  LedgerEvent last;
  KVR_TRY(scan_ledger(path_, [&](const ScannedEvent& e) {
    if (!check.add(e.seq, e.parent_sha, e.kind, e.payload_sha, e.computed_payload_sha, e.sha)) return;
    last.seq = e.seq;
    last.sha.assign(e.sha);
  }));
  const LedgerVerify verified = check.result();
  if (!verified.ok) {
    return fail(
        KvrError::message("Refusing append to invalid ledger: " + verified.error.value_or("")));
  }
  LedgerEvent event = build_event(kind, std::move(payload), verified.count == 0 ? nullptr : &last);

  const fs::path parent = path_.parent_path();
  if (!parent.empty()) KVR_TRY(os::mkdir_all(parent, 0777));
  const std::string line = event_line(event);
  KVR_ASSIGN(os::File file, os::open(path_, O_WRONLY | O_APPEND | O_CREAT, 0666));
  KVR_TRY(os::write_all(file, line));
  KVR_TRY(os::fsync(file));
  KVR_TRY(file.close());

  // events() follows the file: extended in place while it still ends where this Ledger
  // last saw it, read again when another writer got in between.
  const bool in_step = events_.size() == verified.count &&
                       (events_.empty() ? !verified.head_sha : events_.back().sha == verified.head_sha);
  if (in_step) {
    events_.push_back(event);
  } else if (auto reloaded = load_ledger(path_)) {
    events_ = std::move(reloaded).value();
  }
  return event;
}

LedgerVerify Ledger::verify() const {
  auto events = load_ledger(path_);
  if (!events) {
    LedgerVerify out;
    out.error = events.error().text();
    return out;
  }
  return verify_events(*events);
}

}  // namespace kvr_core::ledger
