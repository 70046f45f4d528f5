/*
 * Checks the hash-chained event ledger end to end: how event hashes and lines are formed, which
 * byte-level forms parse_ledger_bytes refuses, what verify_events reports, and how the file-backed
 * Ledger behaves on open, append and verify, including injected OS faults. The second half proves
 * that the streamed scan_ledger reader and the whole-file load_ledger reader agree. scan() and
 * load() reduce each reader to comparable Scanned values or a refusal text, and chain(), lines()
 * and record_line() build the input files under the scratch directory root_.
 */
#include "kvr_core/ledger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <variant>

#include "kvr_core/hash.hpp"
#include "kvr_core/os.hpp"
#include "scratch_support.hpp"

namespace os = kvr_core::os;
namespace fault = kvr_core::os::fault;
namespace ledger = kvr_core::ledger;
namespace json = kvr_core::json;
using ledger::LedgerEvent;
using std::filesystem::path;

namespace {

// A failed parse is recorded as a test failure but still returns a null Value, so the caller goes
// on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A chain of events of the given kinds with payload {"n": i}.
std::vector<LedgerEvent> chain(std::initializer_list<std::string_view> kinds) {
  std::vector<LedgerEvent> events;
  std::uint64_t n = 0;
  for (std::string_view kind : kinds) {
    json::Value payload = json::Value::object();
    json::push_entry(payload, "n", ++n);
    events.push_back(ledger::build_event(kind, payload, events.empty() ? nullptr : &events.back()));
  }
  return events;
}

// event_line already ends each event with a newline, so concatenation gives a valid JSONL file.
std::string lines(const std::vector<LedgerEvent>& events) {
  std::string out;
  for (const auto& e : events) out += ledger::event_line(e);
  return out;
}

// nested(3) gives "[[[]]]", three levels of arrays.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class LedgerFileTest : public scratch_test::ScratchDirTest {
 protected:
  LedgerFileTest() : ScratchDirTest("ledger") {}
  void write(const path& p, std::string_view bytes) { scratch_test::write_file(p, bytes); }
};

// The hashed text is parent|seq|kind|payload_sha, with GENESIS standing in only when the parent is
// absent.
TEST(LedgerEventTest, EventHashJoinsParentSeqKindAndPayloadHash) {
  EXPECT_EQ(ledger::event_sha(std::nullopt, 1, "SOUL_INITIALIZED", "ab"),
            kvr_core::hash::sha256_hex("GENESIS|1|SOUL_INITIALIZED|ab"));
  // An empty parent is hashed as empty text, not as GENESIS.
  EXPECT_EQ(ledger::event_sha(std::string(), 12, "K", "p"), kvr_core::hash::sha256_hex("|12|K|p"));
}

TEST(LedgerEventTest, TimestampIsUtcWithMilliseconds) {
  const std::string ts = ledger::utc_timestamp_now();
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << ts;
}

// The written line keeps a fixed key order (seq, ts, kind, payload, payload_sha, parent_sha, sha),
// keeps payload keys in their given order, writes an absent parent as null, and ends in a newline.
TEST(LedgerEventTest, BuildEventChainsAndLineKeepsPayloadOrder) {
  const auto events = chain({"SOUL_INITIALIZED", "SOUL_AMENDED"});
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_FALSE(events[0].parent_sha);
  EXPECT_EQ(events[1].seq, 2u);
  EXPECT_EQ(events[1].parent_sha, events[0].sha);
  EXPECT_EQ(events[1].payload_sha, kvr_core::hash::hash_payload(events[1].payload));
  EXPECT_EQ(events[1].sha,
            ledger::event_sha(events[0].sha, 2, "SOUL_AMENDED", events[1].payload_sha));

  LedgerEvent e;
  e.seq = 1;
  e.ts = "2026-12-15T10:20:30.123Z";
  e.kind = "K";
  e.payload = parse(R"({"b":1,"a":[true,null,"\n"]})");
  e.payload_sha = "p";
  e.sha = "s";
  EXPECT_EQ(
      ledger::event_line(e),
      "{\"seq\":1,\"ts\":\"2026-12-15T10:20:30.123Z\",\"kind\":\"K\",\"payload\":{\"b\":1,"
      "\"a\":[true,null,\"\\n\"]},\"payload_sha\":\"p\",\"parent_sha\":null,\"sha\":\"s\"}\n");
}

// Empty input is an empty ledger. Spaces, tabs and a CRLF around a line are accepted. A line with
// only whitespace, a no-break space included, is a blank record. A no-break space or form feed
// before the JSON is not trimmed, so the line fails as JSON at column 1. UTF-8 is checked over the
// whole contents before any line is decoded. Line numbers count file lines from 1, and positions
// inside the JSON message count from that line's start. The array form needs 7 elements.
TEST(LedgerParseTest, FileLevelRefusalsAndAcceptedForms) {
  const std::string good = lines(chain({"SOUL_INITIALIZED"}));
  const std::string line1 = good.substr(0, good.size() - 1);
  const std::string m = "Refusing malformed ledger: ";
  const struct {
    std::string bytes;
    std::string error;  // empty: parses
    std::size_t events = 0;
  } cases[] = {
      {"", "", 0},
      {good, "", 1},
      {line1 + "\r\n", "", 1},
      {" \t" + line1 + " \r\n", "", 1},
      {"\n", m + "blank JSONL record at line 1"},
      {good + "\n", m + "blank JSONL record at line 2"},
      {good + " \r\n", m + "blank JSONL record at line 2"},
      {"\xc2\xa0\n", m + "blank JSONL record at line 1"},  // no-break space only
      {line1, m + "final JSONL record is partial (missing newline)"},
      {good + "\xff\n", m + "contents are not valid UTF-8"},
      {"\xc3(" + good, m + "contents are not valid UTF-8"},
      {good + good + line1 + "x\n",
       m + "invalid JSON event at line 3: trailing characters at line 1 column " +
           std::to_string(line1.size() + 1)},
      {"\xc2\xa0" + good, m + "invalid JSON event at line 1: expected value at line 1 column 1"},
      {"\x0c" + good, m + "invalid JSON event at line 1: expected value at line 1 column 1"},
      {"42\n", m + "invalid JSON event at line 1: invalid type: integer `42`, expected struct "
                   "LedgerEvent at line 1 column 2"},
      {"{\"seq\":1}\n", m + "invalid JSON event at line 1: missing field `ts` at line 1 column 9"},
      {"{\"seq\":1,\"seq\":2}\n",
       m + "invalid JSON event at line 1: duplicate field `seq` at line 1 column 14"},
      {"{\"seq\":-1}\n", m + "invalid JSON event at line 1: invalid value: integer `-1`, expected "
                             "u64 at line 1 column 9"},
      {"[1,\"t\",\"k\",null,\"p\"]\n",
       m + "invalid JSON event at line 1: invalid length 5, expected struct LedgerEvent with 7 "
           "elements at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto events = ledger::parse_ledger_bytes(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(events) << c.bytes << " -> " << events.error().text();
      EXPECT_EQ(events->size(), c.events);
    } else {
      ASSERT_FALSE(events) << c.bytes;
      EXPECT_EQ(events.error().text(), c.error) << c.bytes;
      EXPECT_EQ(events.error().kind(), kvr_core::KvrError::Kind::Message);
    }
  }
}

// Key order, extra keys, an empty ts and short hash texts are all accepted, and a missing
// parent_sha reads as absent. The payload key itself must be present, even though its field takes
// any value, null included.
TEST(LedgerParseTest, RecordReaderIsLenientWhereTheWriterIsStrict) {
  const std::string sha(64, 'a');
  const struct {
    std::string line;
    std::optional<std::string> parent;
  } cases[] = {
      // Other key order, an extra key, no parent_sha.
      {R"({"sha":"s","extra":{"deep":[1,2]},"payload":null,"kind":"K","ts":"","payload_sha":"p","seq":3})",
       {}},
      {R"({"seq":3,"ts":"t","kind":"K","payload":{},"payload_sha":"p","parent_sha":"x","sha":"s"})",
       "x"},
      {R"([3,"t","K",{},"p",null,"s"])", {}},
      {R"([3,"t","K",{},"p","x","s"])", "x"},
  };
  for (const auto& c : cases) {
    auto events = ledger::parse_ledger_bytes(c.line + "\n");
    ASSERT_TRUE(events) << c.line << " -> " << events.error().text();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].seq, 3u);
    EXPECT_EQ((*events)[0].kind, "K");
    EXPECT_EQ((*events)[0].parent_sha, c.parent);
  }
  // Here the payload key is absent altogether, which differs from a payload of null.
  auto no_payload =
      ledger::parse_ledger_bytes(R"({"seq":1,"ts":"t","kind":"K","payload_sha":"p","sha":"s"})"
                                 "\n");
  ASSERT_FALSE(no_payload);
  EXPECT_NE(no_payload.error().text().find("missing field `payload`"), std::string::npos);
}

// The record is the first level, so a payload of 126 nested arrays passes and 127 fails. Keys
// outside the record fields are skipped with no limit.
TEST(LedgerParseTest, PayloadNestingLimitDoesNotApplyToSkippedKeys) {
  const auto record = [](std::string_view payload, std::string_view extra) {
    return std::string(R"({"seq":1,"ts":"t","kind":"K","payload":)") + std::string(payload) +
           R"(,"payload_sha":"p","sha":"s","x":)" + std::string(extra) + "}\n";
  };
  EXPECT_TRUE(ledger::parse_ledger_bytes(record(nested(126), "0")));
  auto deep = ledger::parse_ledger_bytes(record(nested(127), "0"));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("recursion limit exceeded"), std::string::npos)
      << deep.error().text();
  EXPECT_TRUE(ledger::parse_ledger_bytes(record("0", nested(200))));
}

// broken_at is the seq the offending event carries: a first event with seq 0 reports 0, and one
// with seq 2 reports 2. On a break, count is 0 and head_sha is absent.
TEST(LedgerVerifyTest, ChainChecksInOrder) {
  const auto tampered = [](auto edit) {
    auto events = chain({"SOUL_INITIALIZED", "SOUL_AMENDED", "NOTE"});
    edit(events);
    return events;
  };
  const struct {
    const char* name;
    std::vector<LedgerEvent> events;
    std::optional<std::string> error;  // absent: intact
    std::optional<std::uint64_t> broken_at;
  } cases[] = {
      {"intact", tampered([](auto&) {}), {}, {}},
      {"ts and payload key order are not hashed",
       tampered([](auto& e) {
         e[1].ts = "x";
         json::Value p = json::Value::object();
         json::push_entry(p, "z", 1u);
         json::push_entry(p, "a", 2u);
         e[2].payload = p;
         json::Value q = json::Value::object();
         json::push_entry(q, "a", 2u);
         json::push_entry(q, "z", 1u);
         e[2].payload_sha = kvr_core::hash::hash_payload(q);
         e[2].sha = ledger::event_sha(e[2].parent_sha, 3, "NOTE", e[2].payload_sha);
       }),
       {},
       {}},
      {"starts at 0", tampered([](auto& e) { e[0].seq = 0; }), "chain broken (seq mismatch)", 0},
      {"starts at 2", tampered([](auto& e) { e[0].seq = 2; }), "chain broken (seq mismatch)", 2},
      {"genesis with parent", tampered([](auto& e) { e[0].parent_sha = "x"; }),
       "chain broken (parent_sha mismatch)", 1},
      {"later without parent", tampered([](auto& e) { e[2].parent_sha.reset(); }),
       "chain broken (parent_sha mismatch)", 3},
      {"empty kind", tampered([](auto& e) { e[1].kind.clear(); }),
       "malformed event (kind must be a nonempty string)", 2},
      {"payload changed", tampered([](auto& e) { e[1].payload["n"] = 9u; }),
       "tamper (payload_sha mismatch)", 2},
      {"payload and its hash changed", tampered([](auto& e) {
         e[1].payload["n"] = 9u;
         e[1].payload_sha = kvr_core::hash::hash_payload(e[1].payload);
       }),
       "tamper (sha mismatch — payload altered)", 2},
      {"upper-case hash", tampered([](auto& e) {
         for (auto& c : e[0].sha)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       "tamper (sha mismatch — payload altered)", 1},
      {"integer becomes float", tampered([](auto& e) { e[1].payload["n"] = 2.0; }),
       "tamper (payload_sha mismatch)", 2},
  };
  for (const auto& c : cases) {
    const auto v = ledger::verify_events(c.events);
    EXPECT_EQ(v.error, c.error) << c.name;
    EXPECT_EQ(v.broken_at, c.broken_at) << c.name;
    EXPECT_EQ(v.ok, !c.error) << c.name;
    EXPECT_EQ(v.count, c.error ? 0u : c.events.size()) << c.name;
    EXPECT_EQ(v.head_sha, c.error ? std::nullopt : std::optional(c.events.back().sha)) << c.name;
  }
  // An empty list verifies as intact with no head.
  const auto empty = ledger::verify_events({});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.head_sha);
}

// Opening a missing file creates nothing. The first append creates the parent folders a/b and the
// file, and the file holds exactly the event lines, payload key order included.
TEST_F(LedgerFileTest, MissingFileOpensEmptyAndFirstAppendCreatesEverything) {
  const path file = root_ / "a" / "b" / "ledger.jsonl";
  auto opened = ledger::Ledger::open(file);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->events().empty());
  EXPECT_FALSE(os::exists_no_follow(root_ / "a"));
  const auto empty = opened->verify();
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.head_sha);

  auto first = opened->append("SOUL_INITIALIZED", parse(R"({"b":1,"a":2})"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->seq, 1u);
  auto second = opened->append("SOUL_AMENDED", parse("[]"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->parent_sha, first->sha);
  EXPECT_EQ(opened->events().size(), 2u);

  const std::string bytes = *os::read_file(file);
  EXPECT_EQ(bytes, ledger::event_line(*first) + ledger::event_line(*second));
  EXPECT_NE(bytes.find(R"("payload":{"b":1,"a":2},)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("parent_sha":null)"), std::string::npos);
  const auto v = opened->verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.count, 2u);
  EXPECT_EQ(v.head_sha, second->sha);
}

// b's event list is empty, but its append reads the file that a wrote, so it gets seq 2 and links
// to a's event.
TEST_F(LedgerFileTest, TheFileDecidesSeqAndParentNotTheEventList) {
  const path file = root_ / "ledger.jsonl";
  auto a = ledger::Ledger::open(file);
  auto b = ledger::Ledger::open(file);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->append("SOUL_INITIALIZED", parse("{}")));
  auto from_b = b->append("NOTE", parse("{}"));
  ASSERT_TRUE(from_b);
  EXPECT_EQ(from_b->seq, 2u);
  EXPECT_TRUE(b->verify().ok);
}

// An empty kind is refused before any file exists. Then the file is replaced behind the open
// ledger: open and append both refuse, the bytes stay as written, and verify fails. A chain break
// gets the append-specific prefix, while a partial tail keeps the malformed-ledger text.
TEST_F(LedgerFileTest, RefusedAppendsChangeNothing) {
  const path file = root_ / "ledger.jsonl";
  auto ledger = ledger::Ledger::open(file);
  ASSERT_TRUE(ledger);
  auto empty_kind = ledger->append("", parse("{}"));
  ASSERT_FALSE(empty_kind);
  EXPECT_EQ(empty_kind.error().text(), "kind must be a nonempty string");
  EXPECT_FALSE(os::exists_no_follow(file));

  const std::string good = lines(chain({"SOUL_INITIALIZED"}));
  const struct {
    std::string bytes;
    std::string open_error;
    std::string append_error;
  } cases[] = {
      {good.substr(0, good.size() - 1),
       "Refusing malformed ledger: final JSONL record is partial (missing newline)",
       "Refusing malformed ledger: final JSONL record is partial (missing newline)"},
      {lines(chain({"SOUL_INITIALIZED"})) + good,
       "Refusing invalid ledger: chain broken (seq mismatch)",
       "Refusing append to invalid ledger: chain broken (seq mismatch)"},
  };
  for (const auto& c : cases) {
    write(file, c.bytes);
    auto opened = ledger::Ledger::open(file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.open_error);
    auto appended = ledger->append("NOTE", parse("{}"));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().text(), c.append_error);
    EXPECT_EQ(*os::read_file(file), c.bytes);
    const auto v = ledger->verify();
    EXPECT_FALSE(v.ok);
    // A file with a partial final line is refused before any chain check, so no broken_at is set.
    EXPECT_FALSE(v.broken_at.has_value() && c.bytes.back() != '\n');
  }
}

// Each of the four calls fails once with EIO. The error is of the Io kind, the event list stays
// empty, and any file left by a late failure is removed before the next round.
TEST_F(LedgerFileTest, FailedWriteOrFlushIsAnIoErrorAndKeepsTheEventList) {
  const path file = root_ / "ledger.jsonl";
  auto ledger = ledger::Ledger::open(file);
  ASSERT_TRUE(ledger);
  for (os::Call call : {os::Call::Open, os::Call::Write, os::Call::Fsync, os::Call::Close}) {
    fault::reset();
    // The first Open is the read of the (missing) file; the append's own open is the second.
    fault::fail_nth(call, call == os::Call::Open ? 2 : 1, EIO);
    auto appended = ledger->append("SOUL_INITIALIZED", parse("{}"));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind(), kvr_core::KvrError::Kind::Io);
    EXPECT_EQ(appended.error().text(), "Input/output error (os error 5)");
    EXPECT_TRUE(ledger->events().empty());
    (void)os::unlink(file);
  }
}

// A missing path reads as empty even when its folders are missing. A folder reports the OS error
// text. A FIFO is refused as not a regular file, and Ledger::open refuses it too.
TEST_F(LedgerFileTest, LoadTreatsMissingAsEmptyAndReportsOtherReadFailures) {
  auto missing = ledger::load_ledger(root_ / "no" / "such" / "ledger.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto folder = ledger::load_ledger(root_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  auto fifo = ledger::load_ledger(root_ / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "not a regular file");
  auto ledger = ledger::Ledger::open(root_ / "fifo");
  ASSERT_FALSE(ledger);

  // A bad file is renamed over the path after a successful open. verify reports the partial-record
  // refusal, which shows it reads the file again rather than reusing the list taken at open.
  write(root_ / "bad.jsonl", "x");
  auto opened = ledger::Ledger::open(root_ / "ok.jsonl");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(os::rename(root_ / "bad.jsonl", root_ / "ok.jsonl"));
  const auto v = opened->verify();
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.error, "Refusing malformed ledger: final JSONL record is partial (missing newline)");
  EXPECT_FALSE(v.broken_at);
}

}  // namespace

namespace {

// What both readers must agree on per event: the computed payload hash, the canonical compact
// text, and the string and unsigned lookups at key "k".
struct Scanned {
  std::string computed;
  std::string canonical;
  std::optional<std::string> k_string;
  std::optional<std::uint64_t> k_unsigned;
};

// What the streamed reader reports, or its refusal text.
std::variant<std::vector<Scanned>, std::string> scan(const path& file,
                                                     ledger::LedgerVerify* chain_out = nullptr) {
  // Two ChainChecks are fed the same events, one field by field and one through the ScannedEvent
  // overload; the test asserts both reach the same verdict. The chain result is stored even when
  // the scan ends in a refusal, covering the events seen so far.
  std::vector<Scanned> out;
  ledger::ChainCheck chain, with_scanned_hash;
  auto r = ledger::scan_ledger(file, [&](const ledger::ScannedEvent& e) {
    chain.add(e.seq, e.parent_sha, e.kind, e.payload_sha, e.computed_payload_sha, e.sha);
    with_scanned_hash.add(e);
    const std::string_view k = "k";
    const ledger::PayloadView::Path at_k(&k, 1);
    Scanned s{std::string(e.computed_payload_sha),
              *e.payload->canonical_at({}),
              {},
              e.payload->unsigned_at(at_k)};
    if (auto v = e.payload->string_at(at_k)) s.k_string = std::string(*v);
    out.push_back(std::move(s));
  });
  if (chain_out) *chain_out = chain.result();
  EXPECT_EQ(with_scanned_hash.result().error, chain.result().error);
  EXPECT_EQ(with_scanned_hash.result().broken_at, chain.result().broken_at);
  if (!r) return r.error().text();
  return out;
}

// The same, from the whole-file reader.
std::variant<std::vector<Scanned>, std::string> load(const path& file,
                                                     ledger::LedgerVerify* chain_out = nullptr) {
  // DomPayload wraps the decoded Value so the same path lookups run as on the streamed payload
  // view.
  auto events = ledger::load_ledger(file);
  if (!events) return events.error().text();
  if (chain_out) *chain_out = ledger::verify_events(*events);
  std::vector<Scanned> out;
  for (const auto& e : *events) {
    const ledger::DomPayload view(e.payload);
    const std::string_view k = "k";
    const ledger::PayloadView::Path at_k(&k, 1);
    Scanned s{kvr_core::hash::hash_payload(e.payload),
              json::to_compact(kvr_core::hash::canonicalize(e.payload)),
              {},
              view.unsigned_at(at_k)};
    if (auto v = view.string_at(at_k)) s.k_string = std::string(*v);
    out.push_back(std::move(s));
  }
  return out;
}

// Needed for EXPECT_EQ on the variants returned by scan and load.
bool operator==(const Scanned& a, const Scanned& b) {
  return a.computed == b.computed && a.canonical == b.canonical && a.k_string == b.k_string &&
         a.k_unsigned == b.k_unsigned;
}

// A record around a payload written as given, with correct hashes when the payload reads.
std::string record_line(std::string_view payload_text) {
  auto payload = json::parse(payload_text);
  const std::string payload_sha =
      payload ? kvr_core::hash::hash_payload(*payload) : std::string(64, '0');
  const std::string sha = ledger::event_sha(std::nullopt, 1, "K", payload_sha);
  return R"({"seq":1,"ts":"t","kind":"K","payload":)" + std::string(payload_text) +
         R"(,"payload_sha":")" + payload_sha + R"(","parent_sha":null,"sha":")" + sha + "\"}\n";
}

}  // namespace

// Verification streams the ledger through a light reader; on every input it must agree
// with the whole-file reader: the same refusal, the same payload hash and canonical text,
// the same lookups, the same chain verdict.
TEST_F(LedgerFileTest, StreamedReaderAgreesWithTheWholeFileReader) {
  // The payloads cover canonical key ordering (numeric-looking, empty and non-ASCII keys), escapes
  // the streamed reader must decode, raw DEL and tab bytes, integer range edges, -0, 00, duplicate
  // keys, loose whitespace, depth at and past the limit, and broken JSON. The test demands only
  // agreement between the readers, not a particular verdict.
  const std::string payloads[] = {
      R"({"b":1,"a":[true,null,"/"],"10":{"z":1.0,"y":-2}})",
      R"({"2":0,"10":1,"a":2,"":3,"01":4,"4294967295":5,"4294967294":6,"😀":7,"ｚ":8,"A":9,"é":10})",
      R"({"k":"caf\u00e9"})",
      R"({"k":"a\/b"})",
      "{\"k\":\"del\x7f raw\"}",
      R"({"k":"tab	raw"})",
      R"([])",
      R"({})",
      R"("str")",
      R"(null)",
      R"(true)",
      R"(false)",
      R"({"k":18446744073709551615})",
      R"({"k":18446744073709551616})",
      R"({"k":-9223372036854775808})",
      R"({"k":-9223372036854775809})",
      R"({"k":-0})",
      R"({"k":0})",
      R"({"k":1e2})",
      R"({"k":00})",
      R"({"a":1,"a":2})",
      R"({"k":1,"k":"x"})",
      R"({"x":{"b":{"d":1,"c":2},"a":[{"z":1,"y":2}]},"k":"v"})",
      " { \"b\" : [ 1 , 2 ] ,\t\"a\" : { } , \"k\" : 7 } ",
      std::string(126, '[') + "{}" + std::string(126, ']'),
      std::string(125, '[') + R"({"k":1})" + std::string(125, ']'),
      std::string(127, '[') + std::string(127, ']'),
      R"({"k":"unterminated)",
      R"({"k":tru})",
      R"({"k":[1,]})",
  };
  std::vector<std::string> files;
  for (const auto& p : payloads) files.push_back(record_line(p));
  const std::string good = lines(chain({"SOUL_INITIALIZED", "SOUL_AMENDED", "NOTE"}));
  files.push_back(good);
  files.push_back(good + good);  // chain broken by the repeat
  files.push_back(good.substr(0, good.size() - 1));
  files.push_back("\n" + good);
  files.push_back(good + "\xff\n");
  files.push_back(good + "{\"seq\":1}\n" + "\xc3(\n");   // UTF-8 outranks the bad line
  files.push_back(good + "{\"seq\":1}\n" + good + "x");  // a partial tail outranks it too
  files.push_back(
      R"({"sha":"s","extra":1,"payload":{"k":"v"},"kind":"K","ts":"","payload_sha":"p","seq":1})"
      "\n");
  files.push_back(R"([1,"t","K",{"k":3},"p",null,"s"])"
                  "\n");
  files.push_back(R"({"seq":1,"ts":"t","kind":"K","payload":{},"payload_sha":"p","sha":"s"} )"
                  "\r\n");
  files.push_back("");
  // Ledgers long enough to be read across cores, with faults far in: the same first
  // refusal and the same chain break as the whole-file reader.
  std::vector<LedgerEvent> long_notes = chain({"SOUL_INITIALIZED"});
  for (int i = 0; i < 6000; ++i) {
    json::Value note = json::Value::object();
    json::push_entry(note, "k", std::string(300, 'a' + i % 26));
    json::push_entry(note, "n", i);
    long_notes.push_back(ledger::build_event("NOTE", note, &long_notes.back()));
  }
  std::string many = lines(long_notes);
  // line_start(0) is 0, and line_start(n) is just past the nth newline.
  const auto line_start = [&](std::size_t n) {  // offset of line n (0-based)
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) at = many.find('\n', at) + 1;
    return at;
  };
  files.push_back(many);
  {
    std::string tampered = many;  // a payload byte changed: payload_sha mismatch
    tampered[tampered.find("\"k\":\"", line_start(4500)) + 5] = '!';
    files.push_back(tampered);
    std::string escaped = tampered;  // an escape sends an early line to the full decoder
    const std::size_t at = escaped.find("\"k\":\"", line_start(1500)) + 5;
    escaped.replace(at, 1, "\\u0061");
    files.push_back(escaped);
    files.push_back(escaped.substr(0, line_start(5000)) + "\n" + escaped.substr(line_start(5000)));
    files.push_back(tampered + "\xff\n");
    files.push_back(tampered.substr(0, line_start(3000)) + "{\"seq\":1}\n" +
                    tampered.substr(line_start(3000)) + "x");
  }
  for (const auto& bytes : files) {
    write(root_ / "l.jsonl", bytes);
    ledger::LedgerVerify streamed_chain, whole_chain;
    const auto streamed = scan(root_ / "l.jsonl", &streamed_chain);
    const auto whole = load(root_ / "l.jsonl", &whole_chain);
    EXPECT_EQ(streamed, whole) << bytes.substr(0, 200);
    // The chain verdicts are compared only when both readers returned events rather than a refusal
    // text.
    if (whole.index() == 0) {
      EXPECT_EQ(streamed_chain.ok, whole_chain.ok) << bytes.substr(0, 200);
      EXPECT_EQ(streamed_chain.error, whole_chain.error) << bytes.substr(0, 200);
      EXPECT_EQ(streamed_chain.broken_at, whole_chain.broken_at);
      EXPECT_EQ(streamed_chain.head_sha, whole_chain.head_sha);
    }
  }
  // A line longer than the read buffer, and a missing file.
  json::Value big = json::Value::object();
  // The string is 3 << 20 bytes, about three million.
  json::push_entry(big, "k", std::string(3 << 20, 'x'));
  std::vector<LedgerEvent> long_chain = chain({"SOUL_INITIALIZED"});
  long_chain.push_back(ledger::build_event("NOTE", big, &long_chain.back()));
  write(root_ / "l.jsonl", lines(long_chain));
  EXPECT_EQ(scan(root_ / "l.jsonl"), load(root_ / "l.jsonl"));
  // Both readers treat a missing file as an empty ledger.
  EXPECT_EQ(scan(root_ / "absent.jsonl"), load(root_ / "absent.jsonl"));
}

namespace {

// "-0" has no fraction or exponent: it is the integer 0, so a line that writes a payload's
// 0 as -0 keeps the payload hash of 0, through both readers.
TEST_F(LedgerFileTest, MinusZeroIsTheIntegerZero) {
  // The line is written with "n":0; its five characters are then replaced by "n":-0, and both
  // readers must still pass the chain.
  json::Value payload = json::Value::object();
  json::push_entry(payload, "n", 0u);
  const std::vector<LedgerEvent> events{ledger::build_event("SOUL_INITIALIZED", payload)};
  std::string line = lines(events);
  const std::size_t at = line.find("\"n\":0");
  ASSERT_NE(at, std::string::npos);
  line.replace(at, 5, "\"n\":-0");
  write(root_ / "l.jsonl", line);
  ledger::LedgerVerify streamed_chain, whole_chain;
  EXPECT_EQ(scan(root_ / "l.jsonl", &streamed_chain), load(root_ / "l.jsonl", &whole_chain));
  EXPECT_TRUE(streamed_chain.ok) << streamed_chain.error.value_or("");
  EXPECT_TRUE(whole_chain.ok) << whole_chain.error.value_or("");
}

// A seq is written in digits only: "-0" (or "+0", "0.0") in an otherwise intact line makes
// the ledger unreadable, the same refusal from both readers, not a seq 0 breaking the chain.
TEST_F(LedgerFileTest, SeqIsWrittenInDigitsOnly) {
  // {"seq":1 is 8 characters, so good.substr(8) starts at the comma and the test seq takes the
  // place of the 1.
  const std::string good = lines(chain({"SOUL_INITIALIZED"}));
  ASSERT_EQ(good.rfind("{\"seq\":1,", 0), 0u);
  const std::string m = "Refusing malformed ledger: invalid JSON event at line 1: ";
  const struct {
    std::string seq;
    std::string error;
  } cases[] = {
      {"-0", m + "invalid value: integer `-0`, expected u64 at line 1 column 9"},
      {" -0 ", m + "invalid value: integer `-0`, expected u64 at line 1 column 10"},
      {"-1", m + "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"0.0", m + "invalid type: floating point `0.0`, expected u64 at line 1 column 10"},
      {"+0", m + "expected value at line 1 column 8"},
  };
  // Columns follow the position of the value's last character: -0 ends at column 9, " -0 " at 10
  // and 0.0 at 10. A + cannot start a value, so it fails at column 8.
  for (const auto& c : cases) {
    write(root_ / "l.jsonl", "{\"seq\":" + c.seq + good.substr(8));
    EXPECT_EQ(load(root_ / "l.jsonl"), (std::variant<std::vector<Scanned>, std::string>(c.error)))
        << c.seq;
    EXPECT_EQ(scan(root_ / "l.jsonl"), load(root_ / "l.jsonl")) << c.seq;
  }
}

}  // namespace
