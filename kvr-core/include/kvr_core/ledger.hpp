// The hash-chained event ledger (ledger.jsonl): one compact JSON record per line, each
// event carrying the hash of the one before it. Every operation reads the file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_core/json.hpp"
#include "kvr_core/os.hpp"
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
  std::uint64_t count = 0;                 // events, when ok
  std::optional<std::string> head_sha;     // last event's sha, when ok and not empty
  std::optional<std::string> error;        // reason, when not ok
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

// ---- Streaming reading -----------------------------------------------------------------
// Verification of large ledgers reads the file line by line and keeps no events: each
// event is handed over while its line is in memory, its payload seen through a
// PayloadView (a light parse for records in the writer's own form, the full JSON value
// for anything else). The refusals and their precedence are those of load_ledger.

// Read-only access to a payload. A path is a list of object keys; the empty path is the
// payload itself. Lookups through anything but objects find nothing.
class PayloadView {
 public:
  using Path = std::span<const std::string_view>;
  virtual ~PayloadView() = default;
  virtual bool has(Path path) const = 0;
  virtual std::optional<std::string_view> string_at(Path path) const = 0;
  virtual std::optional<std::uint64_t> unsigned_at(Path path) const = 0;
  // The canonical compact text of the value at path (what hash_payload hashes).
  virtual std::optional<std::string> canonical_at(Path path) const = 0;
  // The same text written over `out` (its storage reused); false, out untouched, when
  // nothing is at path. Walks that compare many values use it to allocate nothing.
  virtual bool canonical_into(Path path, std::string& out) const {
    auto text = canonical_at(path);
    if (!text) return false;
    out = std::move(*text);
    return true;
  }
};

// A PayloadView over a JSON value (which must outlive the view).
class DomPayload final : public PayloadView {
 public:
  explicit DomPayload(const json::Value& value) : value_(value) {}
  bool has(Path path) const override;
  std::optional<std::string_view> string_at(Path path) const override;
  std::optional<std::uint64_t> unsigned_at(Path path) const override;
  std::optional<std::string> canonical_at(Path path) const override;

 private:
  const json::Value* find(Path path) const;
  const json::Value& value_;
};

// One event as the streaming reader hands it over; valid during the callback only.
struct ScannedEvent {
  std::uint64_t seq = 0;
  std::string_view kind;
  std::string_view payload_sha;           // as recorded
  std::string_view computed_payload_sha;  // canonical payload hash of the payload read
  std::optional<std::string_view> parent_sha;
  std::string_view sha;
  std::string_view computed_sha;  // event hash of the fields as recorded
  const PayloadView* payload = nullptr;
};

// Reads a ledger file event by event in file order. Returns the refusal load_ledger
// would give; events before a bad line may have been handed over already, so a caller
// must drop what it concluded when this fails. A missing file is an empty ledger.
Result<void> scan_ledger(const fs::path& path,
                         const std::function<void(const ScannedEvent&)>& on_event);
// The same over a file already opened for reading, read to its end from where it
// stands. More than `limit` bytes is the refusal os::file_too_large, however the file
// changes while it is read; a scan that runs out of memory fails with
// parallel::OUT_OF_MEMORY.
Result<void> scan_ledger(const os::File& file, std::uint64_t limit,
                         const std::function<void(const ScannedEvent&)>& on_event);

// The chain check of verify_events, fed one event at a time.
class ChainCheck {
 public:
  // Checks the next event; false once the chain is broken (later events are ignored).
  bool add(std::uint64_t seq, std::optional<std::string_view> parent_sha, std::string_view kind,
           std::string_view payload_sha, std::string_view computed_payload_sha,
           std::string_view sha);
  // The same check with the event hash the scan already computed.
  bool add(const ScannedEvent& event);
  bool intact() const { return !failure_; }
  LedgerVerify result() const;

 private:
  bool add_computed(std::uint64_t seq, std::optional<std::string_view> parent_sha,
                    std::string_view kind, std::string_view payload_sha,
                    std::string_view computed_payload_sha, std::string_view sha,
                    std::string_view computed_sha);

  std::uint64_t expected_ = 1;
  std::optional<std::string> previous_sha_;
  std::optional<LedgerVerify> failure_;
};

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
