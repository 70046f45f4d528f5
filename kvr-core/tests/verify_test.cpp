/*
 * Tests of soul package verification: each test seals the sample soul into its own store with
 * seal(), changes files of the package (soul.md, bedrock.lock.json, ledger.jsonl, or the folder's
 * name), then calls soul_verify and checks the verdict, message, issue list and chain fields of
 * its report. amend() rewrites a sealed package into a valid amended one, so cases can break a
 * single field of the amendment. Early stops must yield one issue equal to the message and no
 * hashes or chain data; the other tampered packages must yield their whole list of issues in
 * order, and the store must be left as it was found. same_sections and verdict_simple are also
 * tested on their own.
 */
#include "kvr_core/verify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "kvr_core/bedrock.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/soul.hpp"
#include "scratch_support.hpp"

namespace os = kvr_core::os;
namespace verify = kvr_core::verify;
namespace ledger = kvr_core::ledger;
namespace bedrock = kvr_core::bedrock;
namespace json = kvr_core::json;
using std::filesystem::path;

namespace {

using scratch_test::fixture_text;
using scratch_test::replaced;

// Every file a test writes gets mode 0600; writing over an existing file is how the cases tamper
// with a package.
void write(const path& p, std::string_view bytes) { scratch_test::write_file(p, bytes, 0600); }

// Turns the lock's section hashes into a JSON object, in the order the lock yields them, for the
// prior and current hashes of a SOUL_AMENDED payload.
json::Value sections_of(const bedrock::BedrockLock& lock) {
  json::Value s = json::Value::object();
  for (const auto& [k, v] : lock.sections) json::push_entry(s, k, v);
  return s;
}

// Writes a correctly chained ledger of (kind, payload) events.
void write_ledger(const path& pkg, const std::vector<std::pair<std::string, json::Value>>& items) {
  // Each event is built from the one before it (null for the first), so the chain links hold and
  // only the payloads decide a finding. The whole ledger is replaced; an empty list writes an
  // empty file.
  std::vector<ledger::LedgerEvent> events;
  std::string bytes;
  for (const auto& [kind, payload] : items) {
    // The previous event's address is read while build_event runs, before push_back can move the
    // vector's storage.
    events.push_back(ledger::build_event(kind, payload, events.empty() ? nullptr : &events.back()));
    bytes += ledger::event_line(events.back());
  }
  write(pkg / "ledger.jsonl", bytes);
}

// A sealed package plus what a test needs to tamper with it.
struct Sealed {
  path store;
  path pkg;
  std::string id;
  // Rebuilt from the fixture text rather than read back from disk, so tests can write an edited
  // copy without parsing the file.
  bedrock::BedrockLock lock;  // as sealed
  // Kept so a rewritten ledger can start with the same genesis payload the seal wrote.
  json::Value genesis_payload;
};

// One issue per line, so a failed comparison shows which finding differs; an empty list gives "".
std::string flat(const std::vector<std::string>& issues) {
  std::string out;
  for (const auto& i : issues) out += i + "\n";
  return out;
}

// Every entry under a folder with its size and modification time.
std::vector<std::string> listing(const path& root) {
  // lstat does not follow links, and the nanosecond modification time makes a rewrite of an
  // unchanged size show up. Sorting makes the result independent of the order the directory is
  // walked in.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.push_back(e.path().string() + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The scratch root comes from ScratchDirTest under the label "verify"; each test's stores are
// folders inside it.
class VerifyTest : public scratch_test::ScratchDirTest {
 protected:
  VerifyTest() : ScratchDirTest("verify") {}

 public:
  // Writes the sample to root_/<name>.md and seals it into the store root_/<name>. The result's id
  // and package path are dereferenced as given, so this relies on the seal succeeding.
  Sealed seal(const std::string& name) {
    Sealed s;
    s.store = root_ / name;
    write(root_ / (name + ".md"), fixture_text());
    const auto out = kvr_core::init::seal_soul_create_only(root_ / (name + ".md"), s.store);
    EXPECT_TRUE(out.ok) << out.message;
    s.id = *out.soul_id;
    s.pkg = *out.package_dir;
    // The label "x" passed here does not affect the lock, which is built only from the parsed
    // document and the id.
    const auto doc = kvr_core::soul::parse_soul_markdown(fixture_text(), "x");
    s.lock = bedrock::build_bedrock_lock(doc, s.id);
    // The genesis payload is the first event of the ledger the seal wrote.
    s.genesis_payload = (*ledger::load_ledger(s.pkg / "ledger.jsonl"))[0].payload;
    return s;
  }

  // Turns a sealed package into one whose bedrock was amended once (section 6 changed):
  // soul.md and lock at version 2, ledger genesis + NOTE + SOUL_AMENDED.
  json::Value amend(const Sealed& s,
                    const std::function<void(json::Value&, bedrock::BedrockLock&)>& edit = {}) {
    // Changing this phrase alters bedrock section 6 only, so the amended lock differs from the
    // sealed one in that section and in the overall hash.
    const std::string text =
        replaced(fixture_text(), "Never erase a record", "Never burn a record");
    const auto doc = kvr_core::soul::parse_soul_markdown(text, "x");
    bedrock::BedrockLock lock = bedrock::build_bedrock_lock(doc, s.id);
    // Version 2 with the sealed hash as its prior is what a single amendment of a version-1 seal
    // looks like.
    lock.version = 2;
    lock.prior_bedrock_hash = s.lock.bedrock_hash;
    json::Value hashes = json::Value::object();
    json::push_entry(hashes, "prior", sections_of(s.lock));
    json::push_entry(hashes, "current", sections_of(lock));
    json::Value p = json::Value::object();
    json::push_entry(p, "soul_id", s.id);
    json::push_entry(p, "version", std::uint64_t{2});
    json::push_entry(p, "prior_bedrock_hash", s.lock.bedrock_hash);
    json::push_entry(p, "bedrock_hash", lock.bedrock_hash);
    json::push_entry(p, "section_hashes", std::move(hashes));
    // The edit runs after the payload and lock are complete and before anything is written, so a
    // case can break one field and keep the rest valid.
    if (edit) edit(p, lock);
    // soul.md is restamped with the same id so only the section-6 change separates it from the
    // sealed text.
    write(s.pkg / "soul.md", kvr_core::soul::stamp_soul_id(text, s.id));
    write(s.pkg / "bedrock.lock.json", bedrock::lock_to_pretty_json(lock));
    // With a NOTE between them the amendment is event 3, which is the number the expected
    // amendment findings name.
    write_ledger(s.pkg, {{"SOUL_INITIALIZED", s.genesis_payload},
                         {"NOTE", json::Value::object()},
                         {"SOUL_AMENDED", p}});
    return p;
  }
};

// A freshly sealed package has one event, the genesis, so the sealing event it reports is the
// genesis itself and both shas agree.
TEST_F(VerifyTest, FreshPackageVerifies) {
  const Sealed s = seal("store");
  const auto r = verify::soul_verify(s.id, s.store);
  EXPECT_EQ(r.verdict, "VERIFIED");
  EXPECT_EQ(r.message, "VERIFIED — " + s.id + " bedrock intact, chain ok (1 events)");
  EXPECT_TRUE(r.issues.empty());
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.chain_ok);
  EXPECT_EQ(r.chain_count, 1u);
  EXPECT_EQ(r.soul_id, s.id);
  EXPECT_EQ(r.bedrock_hash, s.lock.bedrock_hash);
  EXPECT_EQ(r.lock_bedrock_hash, s.lock.bedrock_hash);
  EXPECT_EQ(r.seal_kind, "SOUL_INITIALIZED");
  EXPECT_EQ(r.seal_version, 1u);
  ASSERT_TRUE(r.genesis_sha);
  EXPECT_EQ(r.seal_sha, r.genesis_sha);
}

// A tampering that must end verification before the other checks; the message is a function
// because some of them contain the store's path.
struct Stop {
  const char* name;
  std::function<std::string(const Sealed&)> tamper;  // returns the id to verify
  std::string verdict;
  std::function<std::string(const Sealed&)> message;
};

// Each stop gets its own store, stop0, stop1 and so on, and must produce a single issue equal to
// the message, no id, hashes or seal data, and no counted events.
TEST_F(VerifyTest, EarlyStopsGiveOneFindingAlone) {
  // Wraps a message that does not depend on the package.
  const auto fixed = [](std::string m) { return [m](const Sealed&) { return m; }; };
  const std::string unreadable_lock = "TAMPER: bedrock.lock.json is unreadable — ";
  const Stop stops[] = {
      {"upper-case id",
       [](const Sealed& s) {
         std::string id = s.id;
         // The id starts with "soul_", five characters, so index 5 is the first hex digit; an
         // upper-case letter there breaks the pattern.
         id[5] = 'A';
         return id;
       },
       "FAILED", fixed("invalid soul_id — expected soul_[0-9a-f]{12}")},
      {"11 digits", [](const Sealed& s) { return s.id.substr(0, 16); }, "FAILED",
       fixed("invalid soul_id — expected soul_[0-9a-f]{12}")},
      {"path in id", [](const Sealed&) { return std::string("../../etc/pass"); }, "FAILED",
       fixed("invalid soul_id — expected soul_[0-9a-f]{12}")},
      {"no package", [](const Sealed&) { return std::string("soul_000000000000"); }, "MISSING",
       [](const Sealed& s) {
         // A well-formed id with no folder behind it gives MISSING with the full path of the
         // folder looked for.
         return "soul package not found: " + (s.store / "soul_000000000000").string();
       }},
      {"no soul.md",
       [](const Sealed& s) {
         (void)os::unlink(s.pkg / "soul.md");
         // A package without soul.md is reported as a missing package, naming the folder rather
         // than the file.
         return s.id;
       },
       "MISSING", [](const Sealed& s) { return "soul package not found: " + s.pkg.string(); }},
      {"no lock",
       [](const Sealed& s) {
         (void)os::unlink(s.pkg / "bedrock.lock.json");
         // A missing lock is MISSING with a fixed message, not a tamper finding.
         return s.id;
       },
       "MISSING", fixed("bedrock.lock.json not found")},
      {"soul.md invalid UTF-8",
       [](const Sealed& s) {
         // Bytes that are not valid UTF-8 ahead of the text make soul.md unreadable before any
         // bedrock comparison.
         write(s.pkg / "soul.md", "\xc3\x28" + fixture_text());
         return s.id;
       },
       "FAILED", fixed("TAMPER: soul.md is unreadable — stream did not contain valid UTF-8")},
      {"soul.md a folder",
       [](const Sealed& s) {
         (void)os::unlink(s.pkg / "soul.md");
         (void)os::mkdir(s.pkg / "soul.md", 0700);
         // A folder under the soul.md name is reported with the operating system's error text and
         // number.
         return s.id;
       },
       "FAILED", fixed("TAMPER: soul.md is unreadable — Is a directory (os error 21)")},
      {"lock a FIFO",
       [](const Sealed& s) {
         (void)os::unlink(s.pkg / "bedrock.lock.json");
         ::mkfifo((s.pkg / "bedrock.lock.json").c_str(), 0600);
         return s.id;
       },
       "FAILED", fixed(unreadable_lock + "not a regular file")},
      {"lock not JSON",
       [](const Sealed& s) {
         write(s.pkg / "bedrock.lock.json", "{");
         return s.id;
       },
       "FAILED", fixed(unreadable_lock + "EOF while parsing an object at line 1 column 1")},
      {"lock nested 200 levels",
       [](const Sealed& s) {
         // The expected column, 128, shows the parser stops at that nesting depth rather than
         // reading all 200 levels.
         write(s.pkg / "bedrock.lock.json", std::string(200, '[') + std::string(200, ']'));
         return s.id;
       },
       "FAILED", fixed(unreadable_lock + "recursion limit exceeded at line 1 column 128")},
      {"lock an array",
       [](const Sealed& s) {
         // Valid JSON that is not an object gets its own message, without the "unreadable" prefix.
         write(s.pkg / "bedrock.lock.json", "[]\n");
         return s.id;
       },
       "FAILED", fixed("TAMPER: bedrock.lock.json must contain an object")},
      {"lock without version",
       [](const Sealed& s) {
         // The lock is reparsed as plain JSON so one field can be dropped, which a BedrockLock
         // value could not express.
         auto lock = *json::parse(*os::read_file(s.pkg / "bedrock.lock.json"));
         lock.erase("version");
         write(s.pkg / "bedrock.lock.json", json::to_pretty(lock));
         return s.id;
       },
       "FAILED", fixed(unreadable_lock + "missing field `version`")},
      {"lock version -0",  // digits only: a sign makes the lock unreadable, not version 0
       [](const Sealed& s) {
         // Only the digits of the version change; the sign is refused by the parser as a number
         // outside u32.
         write(s.pkg / "bedrock.lock.json", replaced(*os::read_file(s.pkg / "bedrock.lock.json"),
                                                     "\"version\": 1", "\"version\": -0"));
         return s.id;
       },
       "FAILED", fixed(unreadable_lock + "invalid value: integer `-0`, expected u32")},
  };
  // Stores are named by position so a failure can be matched to its stop.
  int n = 0;
  for (const auto& stop : stops) {
    const Sealed s = seal("stop" + std::to_string(n++));
    const std::string id = stop.tamper(s);
    const auto r = verify::soul_verify(id, s.store);
    EXPECT_EQ(r.verdict, stop.verdict) << stop.name;
    EXPECT_EQ(r.message, stop.message(s)) << stop.name;
    EXPECT_EQ(r.issues, std::vector<std::string>{r.message}) << stop.name;
    // Every optional field of the report must be empty after an early stop.
    EXPECT_FALSE(r.ok || r.chain_ok || r.soul_id || r.bedrock_hash || r.genesis_sha ||
                 r.seal_version)
        << stop.name;
    // No events are counted, because the ledger is never read.
    EXPECT_EQ(r.chain_count, 0u);
  }
}

// A tampering after which verification runs to the end; the test fixture is passed so a case can
// call amend().
struct Tamper {
  const char* name;
  std::function<std::string(VerifyTest&, const Sealed&)> tamper;  // returns the id to verify
  std::vector<std::string> issues;                                // empty: VERIFIED
};

// Each case gets its own sealed store; the expected issues must match in content and order, and
// verification must leave the store's listing unchanged.
TEST_F(VerifyTest, EveryFindingOfATamperedPackage) {
  // Edits the package's soul.md text and verifies under the sealed id.
  const auto edit_soul = [](std::string_view from, std::string_view to) {
    return [=](VerifyTest&, const Sealed& s) {
      write(s.pkg / "soul.md", replaced(*os::read_file(s.pkg / "soul.md"), from, to));
      return s.id;
    };
  };
  // Starts from the lock as sealed in memory, applies the edit, and writes it pretty-printed over
  // the package's lock.
  const auto edit_lock = [](std::function<void(bedrock::BedrockLock&)> edit) {
    return [=](VerifyTest&, const Sealed& s) {
      bedrock::BedrockLock lock = s.lock;
      edit(lock);
      write(s.pkg / "bedrock.lock.json", bedrock::lock_to_pretty_json(lock));
      return s.id;
    };
  };
  // Replaces the ledger with a single genesis event whose payload is edited and whose chain is
  // rebuilt, so only the payload's content can be found wrong.
  const auto genesis_with = [](std::function<void(json::Value&)> edit) {
    return [=](VerifyTest&, const Sealed& s) {
      json::Value p = s.genesis_payload;
      edit(p);
      write_ledger(s.pkg, {{"SOUL_INITIALIZED", p}});
      return s.id;
    };
  };
  // Applies amend() with the case's edit, leaving an amended package with one broken field, or a
  // valid one for an empty edit.
  const auto amended = [](std::function<void(json::Value&, bedrock::BedrockLock&)> edit) {
    return [=](VerifyTest& t, const Sealed& s) {
      t.amend(s, edit);
      return s.id;
    };
  };
  // A well-formed id different from every sealed one.
  const std::string other_id = "soul_000000000000";
  const Tamper cases[] = {
      {"receipt gone, stray file",
       [](VerifyTest&, const Sealed& s) {
         (void)os::unlink(s.pkg / "receipt.json");
         // Neither a missing receipt.json nor an extra file in the package is a finding.
         write(s.pkg / "notes.txt", "x");
         return s.id;
       },
       {}},
      {"outside the bedrock", edit_soul("Plain, unhurried, exact.", "Loud."), {}},
      {"tone marker", edit_soul("Calm.", "Stormy."), {}},
      {"soul_id line removed",
       [](VerifyTest&, const Sealed& s) {
         // Removing the soul_id line from soul.md's front matter is no finding, while a different
         // id there is (the next case).
         const std::string text = *os::read_file(s.pkg / "soul.md");
         const auto from = text.find("soul_id:");
         write(s.pkg / "soul.md", text.substr(0, from) + text.substr(text.find('\n', from) + 1));
         return s.id;
       },
       {}},
      {"section 6",
       edit_soul("Never erase", "Never burn"),
       {"TAMPER: bedrock_hash mismatch", "TAMPER: bedrock section §6 hash mismatch"}},
      {"name",
       edit_soul("name: River", "name: Rivers"),
       {"TAMPER: bedrock_hash mismatch", "TAMPER: identity_frontmatter hash mismatch"}},
      {"front-matter soul id",
       [&](VerifyTest&, const Sealed& s) {
         // The front matter now names another soul while the lock keeps the sealed id.
         write(s.pkg / "soul.md",
               kvr_core::soul::stamp_soul_id(*os::read_file(s.pkg / "soul.md"), other_id));
         return s.id;
       },
       {"TAMPER: soul_id in frontmatter does not match lock"}},
      {"renamed package",
       [&](VerifyTest&, const Sealed& s) {
         // Verifying under the new folder name leaves the lock and the genesis naming the old id,
         // which gives two findings.
         EXPECT_TRUE(os::rename(s.pkg, s.store / other_id));
         return other_id;
       },
       {"TAMPER: bedrock lock soul_id does not match package soul_id",
        "TAMPER: SOUL_INITIALIZED genesis soul_id mismatch"}},
      {"document schema",
       edit_soul("schema: quorvane.soul.v0", "schema: quorvane.soul.v1"),
       {"TAMPER: soul schema does not match quorvane.soul.v0"}},
      {"both schemas",
       [&](VerifyTest& t, const Sealed& s) {
         // The expected list holds only the document's schema finding, although the lock's schema
         // is changed too.
         edit_soul("schema: quorvane.soul.v0", "schema: x")(t, s);
         return edit_lock([](auto& l) { l.schema = "y"; })(t, s);
       },
       {"TAMPER: soul schema does not match quorvane.soul.v0"}},
      {"lock bedrock hash",
       edit_lock([](auto& l) { l.bedrock_hash = std::string(64, '0'); }),
       {"TAMPER: bedrock_hash mismatch",
        "TAMPER: bedrock lock hash does not match its sealed chain event"}},
      {"lock section hash",
       edit_lock([](auto& l) { l.sections["6"] = std::string(64, '0'); }),
       {"TAMPER: bedrock section §6 hash mismatch",
        "TAMPER: bedrock lock section hashes do not match its sealed chain event"}},
      {"lock section dropped",
       edit_lock([](auto& l) { l.sections.erase("2"); }),
       {"TAMPER: bedrock section §2 hash mismatch",
        "TAMPER: bedrock lock section hashes do not match its sealed chain event"}},
      {"lock identity hash",
       edit_lock([](auto& l) { l.identity_hash = std::string(64, '0'); }),
       {"TAMPER: identity_frontmatter hash mismatch",
        "TAMPER: bedrock lock identity hash does not match SOUL_INITIALIZED genesis"}},
      {"lock version",
       edit_lock([](auto& l) { l.version = 2; }),
       {"TAMPER: bedrock lock version is not covered by the sealing chain"}},
      {"ledger deleted",
       [](VerifyTest&, const Sealed& s) {
         (void)os::unlink(s.pkg / "ledger.jsonl");
         // A missing ledger is a chain finding, not a stop.
         return s.id;
       },
       {"CHAIN: ledger.jsonl missing"}},
      {"ledger empty",
       [](VerifyTest&, const Sealed& s) {
         // An empty ledger reads without error; the finding is the absent genesis.
         write(s.pkg / "ledger.jsonl", "");
         return s.id;
       },
       {"CHAIN: SOUL_INITIALIZED genesis event missing"}},
      {"ledger partial",
       [](VerifyTest&, const Sealed& s) {
         const std::string b = *os::read_file(s.pkg / "ledger.jsonl");
         // Dropping the last newline leaves the final record partial, which is refused rather than
         // read as complete.
         write(s.pkg / "ledger.jsonl", b.substr(0, b.size() - 1));
         return s.id;
       },
       {"CHAIN: ledger unreadable — Refusing malformed ledger: final JSONL record is partial "
        "(missing newline)"}},
      {"ledger a FIFO",
       [](VerifyTest&, const Sealed& s) {
         (void)os::unlink(s.pkg / "ledger.jsonl");
         ::mkfifo((s.pkg / "ledger.jsonl").c_str(), 0600);
         return s.id;
       },
       {"CHAIN: ledger unreadable — not a regular file"}},
      {"ledger a folder",
       [](VerifyTest&, const Sealed& s) {
         (void)os::unlink(s.pkg / "ledger.jsonl");
         (void)os::mkdir(s.pkg / "ledger.jsonl", 0700);
         return s.id;
       },
       {"CHAIN: ledger unreadable — Is a directory (os error 21)"}},
      {"ledger payload edited",
       [](VerifyTest&, const Sealed& s) {
         // The ledger is compact JSON, so this turns the genesis payload's version from 1 to 2
         // without touching its recorded hash.
         write(s.pkg / "ledger.jsonl",
               replaced(*os::read_file(s.pkg / "ledger.jsonl"), "\"version\":1", "\"version\":2"));
         return s.id;
       },
       {"CHAIN: tamper (payload_sha mismatch)"}},
      {"ledger seq -0",  // digits only: a sign makes the ledger unreadable, not seq 0
       [](VerifyTest&, const Sealed& s) {
         // The first event starts with its seq field; a signed zero is refused at column 9, where
         // the value begins.
         write(s.pkg / "ledger.jsonl",
               replaced(*os::read_file(s.pkg / "ledger.jsonl"), "{\"seq\":1,", "{\"seq\":-0,"));
         return s.id;
       },
       {"CHAIN: ledger unreadable — Refusing malformed ledger: invalid JSON event at line 1: "
        "invalid value: integer `-0`, expected u64 at line 1 column 9"}},
      {"ledger line of 10 MB, chained",
       [](VerifyTest&, const Sealed& s) {
         // 10 << 20 is 10,485,760 bytes; a correctly chained line of that size verifies, so lines
         // this long are accepted.
         json::Value big = json::Value::object();
         json::push_entry(big, "blob", std::string(10 << 20, 'x'));
         write_ledger(s.pkg, {{"SOUL_INITIALIZED", s.genesis_payload}, {"NOTE", big}});
         return s.id;
       },
       {}},
      {"ledger line of 10 MB, garbage",
       [](VerifyTest&, const Sealed& s) {
         // The second line is 10,485,760 spaces and then "x", so the parser meets the x at column
         // 10,485,761.
         write(s.pkg / "ledger.jsonl",
               *os::read_file(s.pkg / "ledger.jsonl") + std::string(10 << 20, ' ') + "x\n");
         return s.id;
       },
       {"CHAIN: ledger unreadable — Refusing malformed ledger: invalid JSON event at line 2: "
        "expected value at line 1 column 10485761"}},
      {"second genesis",
       [](VerifyTest&, const Sealed& s) {
         // Two genesis events are refused even when both payloads are identical.
         write_ledger(s.pkg, {{"SOUL_INITIALIZED", s.genesis_payload},
                              {"SOUL_INITIALIZED", s.genesis_payload}});
         return s.id;
       },
       {"CHAIN: multiple SOUL_INITIALIZED genesis events are not allowed"}},
      {"genesis not first",
       [](VerifyTest&, const Sealed& s) {
         // A genesis that is not the first event does not count as one.
         write_ledger(s.pkg,
                      {{"NOTE", json::Value::object()}, {"SOUL_INITIALIZED", s.genesis_payload}});
         return s.id;
       },
       {"CHAIN: first event is not a valid SOUL_INITIALIZED genesis"}},
      {"genesis payload",
       genesis_with([](json::Value& p) {
         // Three genesis fields change at once, and each is reported; a version given as the
         // string "1" also fails, and the lock's version is then not covered by the chain either.
         p["soul_id"] = "soul_000000000000";
         p["schema"] = "x";
         p["version"] = "1";
       }),
       {"TAMPER: SOUL_INITIALIZED genesis soul_id mismatch",
        "TAMPER: SOUL_INITIALIZED genesis schema mismatch",
        "TAMPER: SOUL_INITIALIZED genesis version must be 1",
        "TAMPER: bedrock lock version is not covered by the sealing chain"}},
      {"genesis without identity hash",
       genesis_with([](json::Value& p) { p.erase("identity_hash"); }),
       {"TAMPER: bedrock lock identity hash does not match SOUL_INITIALIZED genesis"}},
      {"amended", amended({}), {}},
      {"amended soul id",
       amended([](json::Value& p, auto&) { p["soul_id"] = "soul_000000000000"; }),
       {"TAMPER: SOUL_AMENDED event 3 soul_id mismatch"}},
      {"amended version gap",
       amended([](json::Value& p, auto&) { p["version"] = std::uint64_t{3}; }),
       {"CHAIN: SOUL_AMENDED event 3 version is not contiguous",
        "TAMPER: bedrock lock version is not covered by the sealing chain"}},
      {"amended prior hash",
       amended([](json::Value& p, auto&) { p["prior_bedrock_hash"] = std::string(64, '0'); }),
       {"CHAIN: SOUL_AMENDED event 3 prior_bedrock_hash mismatch",
        "TAMPER: bedrock lock prior hash does not match SOUL_AMENDED event"}},
      {"amended without prior sections",
       amended([](json::Value& p, auto&) { p["section_hashes"].erase("prior"); }),
       {"CHAIN: SOUL_AMENDED event 3 prior section hashes mismatch"}},
      {"amended lock without prior hash",
       amended([](json::Value&, bedrock::BedrockLock& l) { l.prior_bedrock_hash.reset(); }),
       {"TAMPER: bedrock lock prior hash does not match SOUL_AMENDED event"}},
      {"amended current sections",
       amended([](json::Value& p, auto&) { p["section_hashes"]["current"]["9"] = "x"; }),
       {"TAMPER: bedrock lock section hashes do not match its sealed chain event"}},
  };
  // Stores are named t0, t1 and so on by position in the list.
  int n = 0;
  for (const auto& c : cases) {
    const Sealed s = seal("t" + std::to_string(n++));
    const std::string id = c.tamper(*this, s);
    // Taken after the tampering, so only writes made by soul_verify itself can change the listing.
    const auto before = listing(s.store);
    const auto r = verify::soul_verify(id, s.store);
    EXPECT_EQ(listing(s.store), before) << c.name;  // verification writes nothing
    EXPECT_EQ(flat(r.issues), flat(c.issues)) << c.name;
    EXPECT_EQ(r.verdict, c.issues.empty() ? "VERIFIED" : "FAILED") << c.name;
    EXPECT_EQ(r.ok, c.issues.empty()) << c.name;
    if (!c.issues.empty()) {
      std::string joined;
      // A failed message is "FAILED — " followed by the issues joined with "; ", in order.
      for (const auto& i : c.issues) joined += (joined.empty() ? "" : "; ") + i;
      EXPECT_EQ(r.message, "FAILED — " + joined) << c.name;
    }
    // The report names the id that was asked for, even when it is the renamed folder's id.
    EXPECT_EQ(r.soul_id, id);
  }
}

// After an amendment the fields describing the seal come from the latest sealing event rather than
// the genesis.
TEST_F(VerifyTest, ChainFieldsFollowTheAnchor) {
  const Sealed s = seal("amend");
  // amend() leaves three events: genesis, NOTE and SOUL_AMENDED.
  amend(s);
  const auto r = verify::soul_verify(s.id, s.store);
  ASSERT_EQ(r.verdict, "VERIFIED") << r.message;
  EXPECT_EQ(r.chain_count, 3u);
  EXPECT_EQ(r.seal_kind, "SOUL_AMENDED");
  EXPECT_EQ(r.seal_version, 2u);
  // The sealing event is now the amendment, so its sha differs from the genesis's.
  EXPECT_NE(r.seal_sha, r.genesis_sha);
  EXPECT_EQ(r.message, "VERIFIED — " + s.id + " bedrock intact, chain ok (3 events)");

  // An empty ledger still counts as a readable chain of zero events, with no genesis or seal data;
  // the absent genesis is reported as an issue instead.
  write(s.pkg / "ledger.jsonl", "");
  const auto empty = verify::soul_verify(s.id, s.store);
  EXPECT_TRUE(empty.chain_ok);
  EXPECT_EQ(empty.chain_count, 0u);
  EXPECT_FALSE(empty.genesis_sha || empty.seal_sha || empty.seal_kind);

  (void)os::unlink(s.pkg / "ledger.jsonl");
  // A deleted ledger is what makes chain_ok false.
  EXPECT_FALSE(verify::soul_verify(s.id, s.store).chain_ok);
}

TEST_F(VerifyTest, VerificationWritesNothing) {
  const Sealed s = seal("ro");
  const auto before = *os::list_dir(s.pkg);
  struct stat st_before {};
  ::stat(s.pkg.c_str(), &st_before);
  // Three runs, so a file left by one run would show in the listings below.
  for (int i = 0; i < 3; ++i) (void)verify::soul_verify(s.id, s.store);
  EXPECT_EQ(*os::list_dir(s.pkg), before);
  // The store must hold only the package folder after verification.
  EXPECT_EQ(*os::list_dir(s.store), std::vector<std::string>{s.id});
}

// The cases show that only keys 1, 2, 6 and 9 are compared: an extra x key, or a value with none
// of these keys, is ignored; values compare by type (1 differs from 1.0), object members ignore
// order and array elements do not.
TEST(SameSectionsTest, ComparesOnlyTheBedrockKeys) {
  const auto v = [](std::string_view t) { return *json::parse(t); };
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {R"({"1":"a","2":"b","6":"c","9":"d","x":1})", R"({"9":"d","6":"c","2":"b","1":"a"})", true},
      {R"({"x":1})", R"([1,2])", true},
      {R"({"1":"a"})", R"({})", false},
      {R"({"1":1})", R"({"1":1.0})", false},
      {R"({"1":{"p":1,"q":[1,"2"]}})", R"({"1":{"q":[1,"2"],"p":1}})", true},
      {R"({"1":[1,2]})", R"({"1":[2,1]})", false},
  };
  for (const auto& c : cases) {
    const json::Value a = v(c.a), b = v(c.b);
    EXPECT_EQ(verify::same_sections(&a, &b), c.same) << c.a << " vs " << c.b;
  }
  const json::Value some = v("{}");
  // A missing value on either side, or on both, never counts as the same.
  EXPECT_FALSE(verify::same_sections(&some, nullptr));
  EXPECT_FALSE(verify::same_sections(nullptr, nullptr));
}

// A simple verdict's issue list is its message alone, and neither ok nor chain_ok is set.
TEST(VerdictSimpleTest, CarriesTheMessageAsItsOnlyFinding) {
  const auto r = verify::verdict_simple("MISSING", "bedrock.lock.json not found");
  EXPECT_EQ(r.verdict, "MISSING");
  EXPECT_EQ(r.message, "bedrock.lock.json not found");
  EXPECT_EQ(r.issues, std::vector<std::string>{"bedrock.lock.json not found"});
  EXPECT_FALSE(r.ok || r.chain_ok);
}

}  // namespace
