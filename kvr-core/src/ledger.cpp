#include "kvr_core/ledger.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "kvr_core/hash.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::ledger {

namespace {

constexpr std::string_view MALFORMED = "Refusing malformed ledger: ";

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

// The decoder hands back an object of the fields present, in spec order.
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

Result<LedgerEvent> read_record(std::string_view line) {
  KVR_ASSIGN(json::Value record, json::decode_record_text(line, event_spec()));
  return event_from_record(std::move(record));
}

LedgerVerify chain_failure(std::string_view error, std::uint64_t broken_at) {
  LedgerVerify out;
  out.error = std::string(error);
  out.broken_at = broken_at;
  return out;
}

}  // namespace

std::string event_sha(const std::optional<std::string>& parent_sha, std::uint64_t seq,
                      std::string_view kind, std::string_view payload_sha) {
  std::string text = parent_sha ? *parent_sha : std::string("GENESIS");
  text += '|';
  text += std::to_string(seq);
  text += '|';
  text += kind;
  text += '|';
  text += payload_sha;
  return hash::sha256_hex(text);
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

LedgerVerify verify_events(std::span<const LedgerEvent> events) {
  std::uint64_t expected = 1;
  const std::string* previous_sha = nullptr;
  for (const LedgerEvent& event : events) {
    if (event.seq != expected) return chain_failure("chain broken (seq mismatch)", event.seq);
    const bool parent_ok = event.parent_sha ? (previous_sha != nullptr && *event.parent_sha == *previous_sha)
                                            : previous_sha == nullptr;
    if (!parent_ok) return chain_failure("chain broken (parent_sha mismatch)", event.seq);
    if (event.kind.empty()) {
      return chain_failure("malformed event (kind must be a nonempty string)", event.seq);
    }
    if (hash::hash_payload(event.payload) != event.payload_sha) {
      return chain_failure("tamper (payload_sha mismatch)", event.seq);
    }
    if (event_sha(event.parent_sha, expected, event.kind, event.payload_sha) != event.sha) {
      return chain_failure("tamper (sha mismatch — payload altered)", event.seq);
    }
    ++expected;
    previous_sha = &event.sha;
  }
  LedgerVerify out;
  out.ok = true;
  out.count = events.size();
  if (!events.empty()) out.head_sha = events.back().sha;
  return out;
}

Result<std::vector<LedgerEvent>> parse_ledger_bytes(std::string_view bytes) {
  std::vector<LedgerEvent> events;
  if (bytes.empty()) return events;
  if (!text::is_valid_utf8(bytes)) {
    return fail(KvrError::message(std::string(MALFORMED) + "contents are not valid UTF-8"));
  }
  if (bytes.back() != '\n') {
    return fail(KvrError::message(std::string(MALFORMED) +
                                  "final JSONL record is partial (missing newline)"));
  }
  const std::string_view body = bytes.substr(0, bytes.size() - 1);
  std::size_t line_number = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = body.find('\n', start);
    const std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++line_number;
    if (text::trim(line).empty()) {
      return fail(KvrError::message(std::string(MALFORMED) + "blank JSONL record at line " +
                                    std::to_string(line_number)));
    }
    auto event = read_record(line);
    if (!event) {
      return fail(KvrError::message(std::string(MALFORMED) + "invalid JSON event at line " +
                                    std::to_string(line_number) + ": " + event.error().text()));
    }
    events.push_back(std::move(event).value());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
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
  KVR_ASSIGN(std::vector<LedgerEvent> events, load_ledger(path_));
  const LedgerVerify check = verify_events(events);
  if (!check.ok) {
    return fail(
        KvrError::message("Refusing append to invalid ledger: " + check.error.value_or("")));
  }
  LedgerEvent event =
      build_event(kind, std::move(payload), events.empty() ? nullptr : &events.back());

  const fs::path parent = path_.parent_path();
  if (!parent.empty()) KVR_TRY(os::mkdir_all(parent, 0777));
  const std::string line = event_line(event);
  KVR_ASSIGN(os::File file, os::open(path_, O_WRONLY | O_APPEND | O_CREAT, 0666));
  KVR_TRY(os::write_all(file, line));
  KVR_TRY(os::fsync(file));
  KVR_TRY(file.close());

  events.push_back(event);
  events_ = std::move(events);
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
