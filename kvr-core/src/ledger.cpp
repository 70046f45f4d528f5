#include "kvr_core/ledger.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kvr_core/hash.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/parallel.hpp"
#include "kvr_core/text.hpp"
#include "ledger_line.hpp"

namespace kvr_core::ledger {

namespace {

constexpr std::string_view MALFORMED = "Refusing malformed ledger: ";

KvrError malformed(std::string_view what) {
  return KvrError::message(std::string(MALFORMED) + std::string(what));
}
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
    any_high |= text::word::load(bytes.data() + i);
  }
  for (; i < bytes.size(); ++i) any_high |= static_cast<unsigned char>(bytes[i]);
  return (any_high & text::word::HIGHS) == 0;
}

bool is_utf8(std::string_view line) { return is_ascii(line) || text::is_valid_utf8(line); }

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
  bool line(std::string_view line) { return line_checked(line, is_utf8(line)); }
  // The same with the UTF-8 answer worked out beforehand.
  bool line_checked(std::string_view line, bool utf8) {
    ++line_number_;
    if (!utf8) return false;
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

// ---- Digesting lines ahead of the in-order pass ----------------------------------------
// The costly part of a scan (reading each record, writing its payload's canonical text,
// two hashes) depends on its own line only, so it runs across cores; the rules and the
// chain are then applied line by line in file order, exactly as for one line at a time.

constexpr std::size_t SCAN_BUFFER = 4u << 20;
constexpr std::size_t BATCH_LINES = 2048;           // bounds the records held at once
constexpr std::size_t PARALLEL_BYTES = 256u << 10;  // smaller batches stay on this thread

// One line read ahead: its record (nodes pointing into the scan buffer) and its hashes.
struct LineDigest {
  bool utf8 = false;
  bool light = false;  // read by LightRecord; otherwise the full decoder reads it in order
  detail::LightRecord record;
  std::string computed_sha;
};

void digest_line(std::string_view line, LineDigest& out) {
  out.utf8 = is_utf8(line);
  out.light = out.utf8 && out.record.read(line);
  if (!out.light) return;
  const detail::LightRecord& r = out.record;
  out.computed_sha = event_sha_text(r.parent_sha, r.seq, r.kind, r.payload_sha);
}

class LineBatch {
 public:
  std::vector<std::string_view> lines;
  std::vector<LineDigest> digests;  // kept between batches for their buffers

  // Takes the complete lines from buffer[begin, filled), up to a batch, and moves begin
  // past them.
  void collect(const char* buffer, std::size_t& begin, std::size_t filled) {
    lines.clear();
    bytes_ = 0;
    while (lines.size() < BATCH_LINES) {
      const void* nl = std::memchr(buffer + begin, '\n', filled - begin);
      if (nl == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer);
      lines.emplace_back(buffer + begin, end - begin);
      bytes_ += end - begin + 1;
      begin = end + 1;
    }
  }

  // Fails only when a worker ran out of memory (parallel::parallel_for).
  Result<void> digest_all() {
    digests.resize(lines.size());
    const std::size_t pieces = (lines.size() + PIECE_LINES - 1) / PIECE_LINES;
    const auto piece = [this](std::size_t k) {
      const std::size_t to = std::min(lines.size(), (k + 1) * PIECE_LINES);
      for (std::size_t i = k * PIECE_LINES; i < to; ++i) digest_line(lines[i], digests[i]);
    };
    if (bytes_ < PARALLEL_BYTES) {
      for (std::size_t k = 0; k < pieces; ++k) piece(k);
      return {};
    }
    return parallel::parallel_for(pieces, piece);
  }

 private:
  static constexpr std::size_t PIECE_LINES = 16;  // lines a worker takes at a time

  std::size_t bytes_ = 0;
};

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
  std::tm tm{};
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

bool ChainCheck::add(std::uint64_t seq, std::optional<std::string_view> parent_sha,
                     std::string_view kind, std::string_view payload_sha,
                     std::string_view computed_payload_sha, std::string_view sha) {
  return add_computed(seq, parent_sha, kind, payload_sha, computed_payload_sha, sha, {});
}

bool ChainCheck::add(const ScannedEvent& e) {
  return add_computed(e.seq, e.parent_sha, e.kind, e.payload_sha, e.computed_payload_sha, e.sha,
                      e.computed_sha);
}

// An empty computed_sha is worked out here, once the cheaper checks have passed.
bool ChainCheck::add_computed(std::uint64_t seq, std::optional<std::string_view> parent_sha,
                              std::string_view kind, std::string_view payload_sha,
                              std::string_view computed_payload_sha, std::string_view sha,
                              std::string_view computed_sha) {
  if (failure_) return false;
  const auto broken = [&](std::string_view error) {
    LedgerVerify out;
    out.error = std::string(error);
    out.broken_at = seq;
    failure_ = std::move(out);
    return false;
  };
  if (seq != expected_) return broken("chain broken (seq mismatch)");
  const bool parent_ok =
      parent_sha ? (previous_sha_ && *parent_sha == *previous_sha_) : !previous_sha_;
  if (!parent_ok) return broken("chain broken (parent_sha mismatch)");
  if (kind.empty()) return broken("malformed event (kind must be a nonempty string)");
  if (computed_payload_sha != payload_sha) return broken("tamper (payload_sha mismatch)");
  const bool sha_ok = computed_sha.empty()
                          ? event_sha_text(parent_sha, expected_, kind, payload_sha) == sha
                          : computed_sha == sha;
  if (!sha_ok) return broken("tamper (sha mismatch — payload altered)");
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
    if (!check.add(event.seq, parent, event.kind, event.payload_sha,
                   hash::hash_payload(event.payload), event.sha)) {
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

Result<void> scan_ledger(const fs::path& path,
                         const std::function<void(const ScannedEvent&)>& on_event) {
  auto opened = os::open_regular_for_read(path);
  if (!opened) {
    if (opened.error().is_not_found()) return {};
    return fail(std::move(opened).error());
  }
  return scan_ledger(*opened, UINT64_MAX, on_event);
}

namespace {

Result<void> scan_opened(const os::File& file, std::uint64_t limit,
                         const std::function<void(const ScannedEvent&)>& on_event) {
  LineBatch batch;
  const LineDigest* digest = nullptr;
  LineRules rules([&](std::size_t number, std::string_view line) -> std::optional<KvrError> {
    ScannedEvent event;
    if (digest->light) {
      const detail::LightRecord& light = digest->record;
      event.seq = light.seq;
      event.kind = light.kind;
      event.payload_sha = light.payload_sha;
      event.computed_payload_sha = light.computed_payload_sha;
      event.parent_sha = light.parent_sha;
      event.sha = light.sha;
      event.computed_sha = digest->computed_sha;
      event.payload = &light;
      on_event(event);
      return std::nullopt;
    }
    auto full = read_record(number, line);
    if (!full) return std::move(full).error();
    const std::string computed = hash::hash_payload(full->payload);
    std::optional<std::string_view> parent;
    if (full->parent_sha) parent = *full->parent_sha;
    const std::string computed_sha =
        event_sha_text(parent, full->seq, full->kind, full->payload_sha);
    const DomPayload payload(full->payload);
    event.seq = full->seq;
    event.kind = full->kind;
    event.payload_sha = full->payload_sha;
    event.computed_payload_sha = computed;
    event.parent_sha = parent;
    event.sha = full->sha;
    event.computed_sha = computed_sha;
    event.payload = &payload;
    on_event(event);
    return std::nullopt;
  });

  // One buffer, reused: complete lines are digested in batches (across cores when large)
  // and then handed over in order; the unfinished tail moves to the front, and the
  // buffer grows only for a line longer than itself.
  // A small ledger gets a buffer of its own size: filling a whole fresh buffer is what a
  // first verification would otherwise spend its time on.
  std::size_t first_size = SCAN_BUFFER;
  if (auto status = os::fstat(file)) {
    const auto size = static_cast<std::size_t>(std::max<off_t>(status->st_size, 0));
    first_size = std::min(SCAN_BUFFER, std::max<std::size_t>(size + 1, 4096));
  }
  std::string buffer(first_size, '\0');
  std::size_t begin = 0;
  std::size_t filled = 0;
  std::uint64_t total = 0;  // bytes read, held to the limit
  for (;;) {
    for (;;) {
      batch.collect(buffer.data(), begin, filled);
      if (batch.lines.empty()) break;
      KVR_TRY(batch.digest_all());
      for (std::size_t i = 0; i < batch.lines.size(); ++i) {
        digest = &batch.digests[i];
        if (!rules.line_checked(batch.lines[i], digest->utf8)) return fail(not_utf8());
      }
    }
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
      filled -= begin;
      begin = 0;
    }
    // A line longer than the buffer doubles it, never past the most the limit admits.
    if (filled == buffer.size()) {
      const std::uint64_t most = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
      buffer.resize(static_cast<std::size_t>(
          std::max<std::uint64_t>(std::min<std::uint64_t>(buffer.size() * 2, most), filled + 1)));
    }
    KVR_ASSIGN(const std::size_t got,
               os::read_some(file, buffer.data() + filled, buffer.size() - filled));
    if (got == 0) break;
    filled += got;
    total += got;
    if (total > limit) return fail(os::file_too_large(limit));
  }
  return rules.finish(std::string_view(buffer.data(), filled));
}

}  // namespace

Result<void> scan_ledger(const os::File& file, std::uint64_t limit,
                         const std::function<void(const ScannedEvent&)>& on_event) {
  // Memory exhaustion on this thread, as in the workers, is the scan's failure.
  Result<void> out;
  KVR_TRY(parallel::guarded([&] { out = scan_opened(file, limit, on_event); }));
  return out;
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
  if (v == nullptr) return std::nullopt;
  // A payload's "-0" is the integer 0 (read signed), as the light reader takes it.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() == 0))
    return v->get<std::uint64_t>();
  return std::nullopt;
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
    if (!check.add(e)) return;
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
  const bool in_step =
      events_.size() == verified.count &&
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
