// The ledger reader and chain check on arbitrary file bytes, and an append to such a file.
//
// Invariants:
//   * a refusal is one of the four "Refusing malformed ledger: " texts, and the UTF-8
//     and missing-newline refusals come exactly when their condition holds;
//   * an accepted file has one event per line; each event's own line reads back to the
//     same event;
//   * the chain check agrees with itself: ok gives count and head, a failure names the
//     seq of the first event whose prefix fails, with one of the five reasons;
//   * Ledger::open refuses exactly what reading and checking refuse; a successful append
//     adds exactly one line (the new event's) and leaves an intact chain; a refused
//     append leaves the file byte for byte as it was.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/text.hpp"

namespace {

namespace json = kvr_core::json;
namespace ledger = kvr_core::ledger;

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void check_refusal(const std::string& text, std::string_view bytes) {
  KVR_FUZZ_CHECK(kvr_fuzz::starts_with(text, "Refusing malformed ledger: "), text);
  KVR_FUZZ_CHECK(!bytes.empty(), "an empty file is an empty ledger");
  const bool utf8 = kvr_core::text::is_valid_utf8(bytes);
  if (!utf8) {
    KVR_FUZZ_CHECK(text == "Refusing malformed ledger: contents are not valid UTF-8", text);
    return;
  }
  if (bytes.back() != '\n') {
    KVR_FUZZ_CHECK(
        text == "Refusing malformed ledger: final JSONL record is partial (missing newline)", text);
    return;
  }
  std::size_t lines = 0;
  for (char c : bytes) lines += c == '\n';
  unsigned long line = 0;
  if (kvr_fuzz::starts_with(text, "Refusing malformed ledger: blank JSONL record at line ")) {
    KVR_FUZZ_CHECK(
        std::sscanf(text.c_str(), "Refusing malformed ledger: blank JSONL record at line %lu",
                    &line) == 1,
        text);
  } else {
    KVR_FUZZ_CHECK(
        std::sscanf(text.c_str(),
                    "Refusing malformed ledger: invalid JSON event at line %lu: ", &line) == 1,
        text);
    KVR_FUZZ_CHECK(text.find(" at line 1 column ") != std::string::npos,
                   text);  // each record read on its own
  }
  KVR_FUZZ_CHECK(line >= 1 && line <= lines, text);
}

void check_same_event(const ledger::LedgerEvent& a, const ledger::LedgerEvent& b) {
  KVR_FUZZ_CHECK(a.seq == b.seq && a.ts == b.ts && a.kind == b.kind &&
                     a.payload_sha == b.payload_sha && a.parent_sha == b.parent_sha &&
                     a.sha == b.sha,
                 ledger::event_line(a) + ledger::event_line(b));
  KVR_FUZZ_CHECK(json::to_compact(a.payload) == json::to_compact(b.payload), ledger::event_line(a));
}

const std::set<std::string>& chain_reasons() {
  static const std::set<std::string> reasons = {
      "chain broken (seq mismatch)", "chain broken (parent_sha mismatch)",
      "malformed event (kind must be a nonempty string)", "tamper (payload_sha mismatch)",
      "tamper (sha mismatch \xE2\x80\x94 payload altered)"};
  return reasons;
}

ledger::LedgerVerify check_chain(const std::vector<ledger::LedgerEvent>& events) {
  auto v = ledger::verify_events(events);
  if (v.ok) {
    KVR_FUZZ_CHECK(v.count == events.size() && !v.error && !v.broken_at, "ok chain fields");
    KVR_FUZZ_CHECK(events.empty() ? !v.head_sha : v.head_sha == events.back().sha, "head_sha");
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      KVR_FUZZ_CHECK(e.seq == i + 1 && !e.kind.empty(), ledger::event_line(e));
      KVR_FUZZ_CHECK(e.payload_sha == kvr_core::hash::hash_payload(e.payload),
                     ledger::event_line(e));
      KVR_FUZZ_CHECK(e.sha == ledger::event_sha(e.parent_sha, e.seq, e.kind, e.payload_sha),
                     ledger::event_line(e));
      KVR_FUZZ_CHECK(i == 0 ? !e.parent_sha : e.parent_sha == events[i - 1].sha,
                     ledger::event_line(e));
    }
    return v;
  }
  KVR_FUZZ_CHECK(v.count == 0 && !v.head_sha && v.error && v.broken_at, "failed chain fields");
  KVR_FUZZ_CHECK(chain_reasons().count(*v.error) == 1, *v.error);
  // The failure belongs to the first event whose prefix fails.
  std::size_t first_bad = 0;
  while (first_bad < events.size()) {
    std::span<const ledger::LedgerEvent> prefix(events.data(), first_bad + 1);
    if (!ledger::verify_events(prefix).ok) break;
    ++first_bad;
  }
  KVR_FUZZ_CHECK(first_bad < events.size(), *v.error);
  KVR_FUZZ_CHECK(*v.broken_at == events[first_bad].seq, *v.error);
  return v;
}

void check_file_operations(std::string_view bytes,
                           const kvr_core::Result<std::vector<ledger::LedgerEvent>>& parsed,
                           const ledger::LedgerVerify* chain) {
  const auto dir = kvr_fuzz::fresh_dir("ledger");
  const auto path = dir / "ledger.jsonl";
  kvr_fuzz::write_bytes(path, bytes);

  auto opened = ledger::Ledger::open(path);
  if (!parsed) {
    KVR_FUZZ_CHECK(!opened && opened.error().text() == parsed.error().text(),
                   parsed.error().text());
  } else if (!chain->ok) {
    KVR_FUZZ_CHECK(!opened && opened.error().text() == "Refusing invalid ledger: " + *chain->error,
                   *chain->error);
  } else {
    KVR_FUZZ_CHECK(opened.has_value(), opened.error().text());
    KVR_FUZZ_CHECK(opened->events().size() == parsed->size(), "open events");
  }

  // Appending to the fuzzed file goes through a Ledger opened on it only when that worked;
  // otherwise through one opened while the file was missing (append decides from the file).
  auto target = opened ? std::move(*opened) : [&] {
    std::filesystem::rename(path, dir / "held.jsonl");
    auto l = ledger::Ledger::open(path);
    std::filesystem::rename(dir / "held.jsonl", path);
    KVR_FUZZ_CHECK(l.has_value(), l.error().text());
    return std::move(*l);
  }();
  auto event = target.append("FUZZ_APPEND", json::Value::object());
  const std::string after = read_whole(path);
  if (!event) {
    KVR_FUZZ_CHECK(after == bytes, "a refused append changed the file: " + event.error().text());
    KVR_FUZZ_CHECK(!parsed || !chain->ok,
                   "append refused on a good ledger: " + event.error().text());
    if (parsed)
      KVR_FUZZ_CHECK(event.error().text() == "Refusing append to invalid ledger: " + *chain->error,
                     event.error().text());
    return;
  }
  KVR_FUZZ_CHECK(parsed && chain->ok, "append accepted on a refused ledger");
  KVR_FUZZ_CHECK(after == std::string(bytes) + ledger::event_line(*event), after);
  KVR_FUZZ_CHECK(event->seq == parsed->size() + 1, "appended seq");
  auto v = target.verify();
  KVR_FUZZ_CHECK(v.ok && v.count == parsed->size() + 1 && v.head_sha == event->sha,
                 v.error.value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view bytes = kvr_fuzz::as_text(data, size);
  auto parsed = ledger::parse_ledger_bytes(bytes);
  ledger::LedgerVerify chain;
  if (!parsed) {
    KVR_FUZZ_CHECK(parsed.error().kind() == kvr_core::KvrError::Kind::Message,
                   parsed.error().text());
    check_refusal(parsed.error().text(), bytes);
  } else {
    std::size_t lines = 0;
    for (char c : bytes) lines += c == '\n';
    KVR_FUZZ_CHECK(parsed->size() == lines, "one event per line");
    for (const auto& e : *parsed) {
      auto again = ledger::parse_ledger_bytes(ledger::event_line(e));
      KVR_FUZZ_CHECK(again.has_value() && again->size() == 1, ledger::event_line(e));
      check_same_event(e, (*again)[0]);
    }
    chain = check_chain(*parsed);
  }
  check_file_operations(bytes, parsed, &chain);
  return 0;
}
