// The hash-chained event ledger (ledger.jsonl): one compact JSON record per line, each
// event carrying the hash of the one before it. Every operation reads the file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/json.hpp"
#include "kvr_core/result.hpp"

namespace kvr_core::ledger {

namespace fs = std::filesystem;

struct LedgerEvent {
  std::uint64_t seq = 0;
  std::string ts;  // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"; takes part in no hash or check
  std::string kind;
  json::Value payload;
  std::string payload_sha;
  std::optional<std::string> parent_sha;  // absent for the first event
  std::string sha;
};

// Outcome of a chain check.
struct LedgerVerify {
  bool ok = false;
  std::uint64_t count = 0;                // events, when ok
  std::optional<std::string> head_sha;    // last event's sha, when ok and not empty
  std::optional<std::string> error;       // reason, when not ok
  std::optional<std::uint64_t> broken_at;  // recorded seq of the failing event
};

// SHA-256 hex of "{parent or GENESIS}|{seq}|{kind}|{payload_sha}".
std::string event_sha(const std::optional<std::string>& parent_sha, std::uint64_t seq,
                      std::string_view kind, std::string_view payload_sha);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds truncated).
std::string utc_timestamp_now();

// A new event after previous (or the first event when previous is null), stamped now.
LedgerEvent build_event(std::string_view kind, json::Value payload,
                        const LedgerEvent* previous = nullptr);

// The event as its ledger line: compact JSON, keys in field order, "parent_sha" written
// as null when absent, followed by one line feed.
std::string event_line(const LedgerEvent& event);

// Checks sequence numbers, parent links, kinds, payload hashes and event hashes in file
// order; the first failure ends the check.
LedgerVerify verify_events(std::span<const LedgerEvent> events);

// Reads the events of a whole ledger file's bytes ("Refusing malformed ledger: ..."
// refusals). Does not check the chain.
Result<std::vector<LedgerEvent>> parse_ledger_bytes(std::string_view bytes);

// Reads a ledger file; a missing file (or folder on the way) is an empty ledger.
Result<std::vector<LedgerEvent>> load_ledger(const fs::path& path);

// A ledger file opened for appending. Decisions are always taken from the file, never
// from events().
class Ledger {
 public:
  // Reads and checks the file ("Refusing invalid ledger: ..."); creates nothing.
  static Result<Ledger> open(const fs::path& path);

  // Appends one event after the file's last event, creating missing folders and the file,
  // and flushes it to stable storage. A failure leaves the Ledger unchanged.
  Result<LedgerEvent> append(std::string_view kind, json::Value payload);

  // Chain check of the file as it is now; read failures become the error text.
  LedgerVerify verify() const;

  const fs::path& path() const { return path_; }
  const std::vector<LedgerEvent>& events() const { return events_; }

 private:
  Ledger(fs::path path, std::vector<LedgerEvent> events)
      : path_(std::move(path)), events_(std::move(events)) {}
  fs::path path_;
  std::vector<LedgerEvent> events_;
};

}  // namespace kvr_core::ledger
