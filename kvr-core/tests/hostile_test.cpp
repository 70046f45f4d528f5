// Hostile input against every reader of outside input: huge objects, nesting at and past
// the limit, numbers past 64 bits, broken surrogate escapes. Each must end in a clear
// answer quickly; big inputs are generated here rather than committed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kvr_core/bedrock.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/verify.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;
namespace json = kvr_core::json;
namespace hash = kvr_core::hash;
namespace ledger = kvr_core::ledger;
namespace verify = kvr_core::verify;
namespace plugin = kvr_core::plugin;

namespace {

// "<ok>" for success lets a check on error text fail readably when parsing unexpectedly succeeds.
std::string error_of(const kvr_core::Result<json::Value>& r) {
  return r ? "<ok>" : r.error().text();
}

// nested_arrays(3) is "[[[]]]", three levels deep.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// nested_objects(2) is {"a":{"a":1}}.
std::string nested_objects(int levels) {
  std::string s;
  for (int k = 0; k < levels; ++k) s += "{\"a\":";
  s += "1";
  s += std::string(levels, '}');
  return s;
}

// {"k0":0,"k1":1,...}; with same_key every entry is "k".
std::string wide_object(int keys, bool same_key) {
  std::string s = "{";
  for (int k = 0; k < keys; ++k) {
    if (k) s += ',';
    // A comma goes before every entry but the first.
    s += same_key ? "\"k\"" : "\"k" + std::to_string(k) + "\"";
    s += ':';
    s += std::to_string(k);
  }
  return s + "}";
}

TEST(HostileJson, HundredThousandDistinctKeysReadAndHash) {
  auto r = json::parse(wide_object(100000, false));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(r->size(), 100000u);
  auto canonical = hash::canonicalize(*r);
  ASSERT_EQ(canonical.size(), 100000u);
  // "k0" < "k1" < "k10" < "k100" ... by code units.
  EXPECT_EQ(canonical.begin().key(), "k0");
  // hash_payload canonicalizes first, so the raw and the canonical value hash the same.
  EXPECT_EQ(hash::hash_payload(*r), hash::hash_payload(canonical));
}

// Repeated keys keep the last value: 100000 entries of "k" leave one with 99999.
TEST(HostileJson, HundredThousandRepeatsOfOneKeyKeepTheLast) {
  auto r = json::parse(wide_object(100000, true));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(json::to_compact(*r), "{\"k\":99999}");
}

// 127 levels parse; the 128th opening bracket is refused at column 128.
TEST(HostileJson, NestingLimitAtEveryReader) {
  EXPECT_TRUE(json::parse(nested_arrays(127)).has_value());
  EXPECT_TRUE(json::parse(nested_objects(127)).has_value());
  EXPECT_EQ(error_of(json::parse(nested_arrays(128))),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(json::parse(nested_objects(128))).substr(0, 24), "recursion limit exceeded");
  // Far past the limit: refused, not a stack overflow.
  EXPECT_EQ(error_of(json::parse(nested_arrays(1000000))).substr(0, 24),
            "recursion limit exceeded");
  // A million unclosed brackets is refused by the depth limit before the missing closers matter.
  EXPECT_EQ(error_of(json::parse(std::string(1000000, '['))).substr(0, 24),
            "recursion limit exceeded");
}

TEST(HostileJson, NumbersBeyondSixtyFourBits) {
  struct Case {
    const char* text;
    const char* compact;
  } cases[] = {
      {"18446744073709551615", "18446744073709551615"},    // u64 max stays an integer
      {"18446744073709551616", "1.8446744073709552e+19"},  // one more becomes a float
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << error_of(r);
    EXPECT_EQ(json::to_compact(*r), c.compact) << c.text;
  }
  // The column is the end of the number: "1e400" ends at 5 and "-1e400" at 6.
  EXPECT_EQ(error_of(json::parse("1e400")), "number out of range at line 1 column 5");
  EXPECT_EQ(error_of(json::parse("-1e400")), "number out of range at line 1 column 6");
  // A very long digit string is read in one pass and refused or accepted, never stuck.
  auto long_digits = json::parse(std::string(100000, '7'));
  // Either outcome passes; the check is that parsing returns at all.
  EXPECT_TRUE(long_digits.has_value() || !error_of(long_digits).empty());
  // Sixty-four-bit overflow must not leak into u64 fields of records.
  static const json::RecordSpec spec{"R",
                                     {{"n", json::FieldType::U64}, {"m", json::FieldType::U32}}};
  const std::string too_big =
      error_of(json::decode_record_text("{\"n\":18446744073709551616,\"m\":1}", spec));
  EXPECT_EQ(too_big.substr(0, 28), "invalid type: floating point") << too_big;
  EXPECT_NE(too_big.find("expected u64 at line 1 column "), std::string::npos) << too_big;
  const std::string too_wide =
      error_of(json::decode_record_text("{\"n\":1,\"m\":4294967296}", spec));
  EXPECT_EQ(too_wide.substr(0, 49), "invalid value: integer `4294967296`, expected u32")
      << too_wide;
}

TEST(HostileJson, LoneSurrogateEscapesAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udfff\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"{\"\\udc00\":1}", "lone leading surrogate in hex escape at line 1 column 8"},
  };
  // Each broken surrogate escape is refused with a message that has a position.
  for (const auto& c : cases) EXPECT_EQ(error_of(json::parse(c.text)), c.error) << c.text;
  // A proper surrogate pair of escapes decodes to a single four-byte UTF-8 character.
  auto pair = json::parse("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->get<std::string>(), "\xF0\x9F\x98\x80");
  // Raw surrogate code points written in UTF-8 are not text either.
  EXPECT_EQ(error_of(json::parse("\"\xED\xA0\x80\"")).substr(0, 26), "invalid unicode code point");
}

// ---- Ledger --------------------------------------------------------------------------

constexpr std::size_t k64MiB = 64u << 20;

std::string ledger_error(std::string_view bytes) {
  auto r = ledger::parse_ledger_bytes(bytes);
  return r ? "<ok>" : r.error().text();
}

TEST(HostileLedger, SixtyFourMebibyteLine) {
  // One event whose payload is a 64 MiB string; the written line is longer still.
  const auto event = ledger::build_event("SOUL_INITIALIZED", json::Value(std::string(k64MiB, 'x')));
  std::string line = ledger::event_line(event);
  ASSERT_GT(line.size(), k64MiB);
  {
    auto events = ledger::parse_ledger_bytes(line);
    ASSERT_TRUE(events.has_value()) << events.error().text();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_TRUE(ledger::verify_events(*events).ok);
  }
  // Without its final line feed, the same event is a partial record.
  line.pop_back();  // the same line without its line feed
  EXPECT_EQ(ledger_error(line),
            "Refusing malformed ledger: final JSONL record is partial (missing newline)");
  line.clear();
  // Frees the 64 MiB buffer before the next large input is built, so only one such buffer is held
  // at a time.
  line.shrink_to_fit();

  std::string blanks(k64MiB, ' ');
  blanks += '\n';
  // A line of only spaces is a blank record, not invalid JSON.
  EXPECT_EQ(ledger_error(blanks), "Refusing malformed ledger: blank JSONL record at line 1");

  // An unclosed string running into the line feed must give an error about the event, not read
  // past it.
  std::string unclosed = "{\"seq\":1,\"ts\":\"" + std::string(k64MiB, 'y') + "\n";
  const std::string invalid_event = "Refusing malformed ledger: invalid JSON event at line 1: ";
  EXPECT_EQ(ledger_error(unclosed).substr(0, invalid_event.size()), invalid_event);

  std::string brackets(k64MiB, '[');
  brackets += '\n';
  EXPECT_EQ(ledger_error(brackets).substr(0, invalid_event.size()), invalid_event);
}

// Invalid bytes refuse the whole file, whether they come after valid lines or before them.
TEST(HostileLedger, InvalidUtf8AnywhereRefusesTheWholeFile) {
  const std::string good = ledger::event_line(ledger::build_event("K", json::Value::object()));
  for (std::string bad :
       {std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xFF")}) {
    EXPECT_EQ(ledger_error(good + good + bad + "\n"),
              "Refusing malformed ledger: contents are not valid UTF-8");
    EXPECT_EQ(ledger_error(bad + good), "Refusing malformed ledger: contents are not valid UTF-8");
  }
}

// Builds one event line around the given payload text; the hash fields are fixed text, so only
// parsing is tested.
std::string event_with_payload(const std::string& payload_text) {
  return "{\"seq\":1,\"ts\":\"t\",\"kind\":\"K\",\"payload\":" + payload_text +
         ",\"payload_sha\":\"x\",\"parent_sha\":null,\"sha\":\"y\"}\n";
}

// The event object adds one level, so 126 arrays make 127 levels and pass, while 127 arrays make
// 128 and are refused.
TEST(HostileLedger, PayloadNestingLimit) {
  EXPECT_EQ(ledger_error(event_with_payload(nested_arrays(126))), "<ok>");
  const std::string deep = ledger_error(event_with_payload(nested_arrays(127)));
  EXPECT_NE(deep.find("invalid JSON event at line 1: recursion limit exceeded at line 1 column "),
            std::string::npos)
      << deep;
  EXPECT_NE(
      ledger_error(event_with_payload(nested_objects(1000000))).find("recursion limit exceeded"),
      std::string::npos);
}

TEST(HostileLedger, DeepValueUnderAnUnknownKeyIsSkippedWithoutOverflow) {
  // Values under keys a record does not define are skipped, nesting limit or not; a
  // million levels must neither overflow the stack nor be mistaken for a record.
  std::string line = "{\"x\":" + nested_arrays(1000000) +
                     ",\"seq\":1,\"ts\":\"t\",\"kind\":\"K\",\"payload\":null," +
                     "\"payload_sha\":\"x\",\"sha\":\"y\"}\n";
  // The skipped value ends with the rest of the line intact, so the record's kind is still read.
  auto events = ledger::parse_ledger_bytes(line);
  ASSERT_TRUE(events.has_value()) << events.error().text();
  EXPECT_EQ((*events)[0].kind, "K");
}

TEST(HostileLedger, HundredThousandKeysInOnePayload) {
  auto payload = json::parse(wide_object(100000, false));
  ASSERT_TRUE(payload.has_value());
  const auto event = ledger::build_event("SOUL_INITIALIZED", *payload);
  auto events = ledger::parse_ledger_bytes(ledger::event_line(event));
  ASSERT_TRUE(events.has_value()) << events.error().text();
  EXPECT_TRUE(ledger::verify_events(*events).ok);
  // Reordering the payload's keys keeps the canonical hash, so the chain still holds.
  std::string reordered = ledger::event_line(event);
  // Removes "k0":0, (7 characters) and puts it back after "k99999":99999 (14 characters), moving
  // the first key to the end.
  reordered.replace(reordered.find("\"k0\":0,"), 7, "");
  reordered.insert(reordered.find("\"k99999\":99999") + 14, ",\"k0\":0");
  auto moved = ledger::parse_ledger_bytes(reordered);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  // The chain still verifies because hashes are taken over canonical key order.
  EXPECT_TRUE(ledger::verify_events(*moved).ok);
}

TEST(HostileLedger, LongChainChecksInOnePass) {
  std::string bytes;
  ledger::LedgerEvent previous = ledger::build_event("SOUL_INITIALIZED", json::Value::object());
  bytes += ledger::event_line(previous);
  for (int k = 0; k < 20000; ++k) {
    // Each event is built with the previous one as its parent, forming a chain of 20001 events.
    auto next = ledger::build_event("NOTE", json::Value(k), &previous);
    bytes += ledger::event_line(next);
    // Moving in the new event makes the next one link to the latest.
    previous = std::move(next);
  }
  auto events = ledger::parse_ledger_bytes(bytes);
  ASSERT_TRUE(events.has_value());
  auto v = ledger::verify_events(*events);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.count, 20001u);
}

// ---- Sealed packages and plugins on disk -----------------------------------------------

class TempDir : public kvr_test::ScratchDir {
 public:
  TempDir() : ScratchDir("kvr-hostile") {}
};

using kvr_test::write_bytes;

struct Sealed {
  // Folder holding sealed packages.
  fs::path storage;
  std::string soul_id;
  // A package is the folder named by its soul id inside the storage folder.
  fs::path package() const { return storage / soul_id; }
};

Sealed seal_sample(const fs::path& root) {
  auto outcome = kvr_core::init::seal_soul_create_only(kvr_test::river_soul_md(), root / "souls");
  EXPECT_TRUE(outcome.ok) << outcome.message;
  // On failure the soul id is empty; the check above has already flagged it.
  return Sealed{root / "souls", outcome.soul_id.value_or("")};
}

// Kinds of non-regular entry put in place of a package file.
enum class Swap { Fifo, Folder, LinkToCopy, DanglingLink, LinkLoop, LinkToFifo };

// Replaces a package file by something that is not a plain file.
void swap_in(const fs::path& file, Swap swap, const fs::path& outside) {
  // The copy outside has the same bytes, so a link to it is refused for being a link, not for its
  // content.
  const fs::path copy = outside / (file.filename().string() + ".copy");
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  fs::remove(file);
  switch (swap) {
    case Swap::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    case Swap::Folder: fs::create_directory(file); break;
    case Swap::LinkToCopy: fs::create_symlink(copy, file); break;
    case Swap::DanglingLink: fs::create_symlink(outside / "nothing-here", file); break;
    // A link to itself cannot be resolved.
    case Swap::LinkLoop: fs::create_symlink(file, file); break;
    case Swap::LinkToFifo: {
      const fs::path fifo = outside / (file.filename().string() + ".fifo");
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      fs::create_symlink(fifo, file);
      break;
    }
  }
}

TEST(HostilePackage, FilesThatAreNotRegularFilesGetClearFindings) {
  // Joins the parts of each expected message.
  const std::string dash = " \xE2\x80\x94 ";
  const std::string no_link = "a symbolic link is not followed";
  const std::string soul_link = "TAMPER: soul.md is unreadable" + dash + no_link;
  const std::string lock_link = "TAMPER: bedrock.lock.json is unreadable" + dash + no_link;
  const std::string ledger_link = "FAILED" + dash + "CHAIN: ledger unreadable" + dash + no_link;
  struct Case {
    const char* file;
    Swap swap;
    const char* verdict;
    // Compared as a prefix, since some messages go on with a path.
    std::string message_start;  // message, or its start
  } cases[] = {
      {"soul.md", Swap::Fifo, "FAILED",
       "TAMPER: soul.md is unreadable" + dash + "not a regular file"},
      {"soul.md", Swap::Folder, "FAILED",
       "TAMPER: soul.md is unreadable" + dash + "Is a directory (os error 21)"},
      // A link in place of a package file is never followed, whatever it points to; one
      // that leads nowhere (dangling, a loop) is a missing file.
      {"soul.md", Swap::LinkToCopy, "FAILED", soul_link},
      {"soul.md", Swap::DanglingLink, "MISSING", "soul package not found: "},
      {"soul.md", Swap::LinkLoop, "MISSING", "soul package not found: "},
      {"soul.md", Swap::LinkToFifo, "FAILED", soul_link},
      {"bedrock.lock.json", Swap::Fifo, "FAILED",
       "TAMPER: bedrock.lock.json is unreadable" + dash + "not a regular file"},
      {"bedrock.lock.json", Swap::Folder, "FAILED",
       "TAMPER: bedrock.lock.json is unreadable" + dash + "Is a directory (os error 21)"},
      {"bedrock.lock.json", Swap::DanglingLink, "MISSING", "bedrock.lock.json not found"},
      {"bedrock.lock.json", Swap::LinkToCopy, "FAILED", lock_link},
      {"bedrock.lock.json", Swap::LinkToFifo, "FAILED", lock_link},
      {"ledger.jsonl", Swap::Fifo, "FAILED",
       "FAILED" + dash + "CHAIN: ledger unreadable" + dash + "not a regular file"},
      {"ledger.jsonl", Swap::Folder, "FAILED",
       "FAILED" + dash + "CHAIN: ledger unreadable" + dash + "Is a directory (os error 21)"},
      {"ledger.jsonl", Swap::DanglingLink, "FAILED", "FAILED" + dash + "CHAIN: ledger.jsonl missing"},
      {"ledger.jsonl", Swap::LinkLoop, "FAILED", "FAILED" + dash + "CHAIN: ledger.jsonl missing"},
      {"ledger.jsonl", Swap::LinkToCopy, "FAILED", ledger_link},
  };
  // A fresh folder and package for each case, so swaps never pile up.
  for (const auto& c : cases) {
    TempDir dir;
    const Sealed sealed = seal_sample(dir.path());
    swap_in(sealed.package() / c.file, c.swap, dir.path());
    const auto r = verify::soul_verify(sealed.soul_id, sealed.storage);
    // Labels each failure with the file and the swap number.
    SCOPED_TRACE(std::string(c.file) + " swap " + std::to_string(static_cast<int>(c.swap)));
    EXPECT_EQ(r.verdict, c.verdict) << r.message;
    EXPECT_EQ(r.message.substr(0, c.message_start.size()), c.message_start) << r.message;
    // ok must match an empty issue list, and an empty list is only allowed with a VERIFIED
    // verdict.
    EXPECT_EQ(r.ok, r.issues.empty());
    EXPECT_FALSE(r.issues.empty() && r.verdict != "VERIFIED");
  }
}

TEST(HostilePackage, PackageFolderThatIsNotAFolder) {
  TempDir dir;
  const Sealed sealed = seal_sample(dir.path());
  fs::remove_all(sealed.package());
  // A fifo where the package folder should be counts as a missing package.
  ASSERT_EQ(::mkfifo(sealed.package().c_str(), 0600), 0);
  auto r = verify::soul_verify(sealed.soul_id, sealed.storage);
  EXPECT_EQ(r.verdict, "MISSING");
  EXPECT_EQ(r.message.substr(0, 24), "soul package not found: ");
}

TEST(HostilePackage, HugeAndDeepLocks) {
  TempDir dir;
  const Sealed sealed = seal_sample(dir.path());
  const fs::path lock = sealed.package() / "bedrock.lock.json";
  write_bytes(lock, wide_object(100000, false));
  auto wide = verify::soul_verify(sealed.soul_id, sealed.storage);
  // 100000 keys parse, but the lock then lacks soul_id.
  EXPECT_EQ(wide.message,
            "TAMPER: bedrock.lock.json is unreadable \xE2\x80\x94 missing field `soul_id`");
  write_bytes(lock, nested_objects(128));
  auto deep = verify::soul_verify(sealed.soul_id, sealed.storage);
  const std::string too_deep =
      "TAMPER: bedrock.lock.json is unreadable \xE2\x80\x94 recursion limit exceeded";
  EXPECT_EQ(deep.message.substr(0, too_deep.size()), too_deep);
  // One bracket plus 126 levels plus one: 127 levels, under the limit, so the object check is
  // reached.
  write_bytes(lock, "[" + nested_arrays(126) + "]");
  EXPECT_EQ(verify::soul_verify(sealed.soul_id, sealed.storage).message,
            "TAMPER: bedrock.lock.json must contain an object");
}

TEST(HostilePackage, HugeSoulMarkdownStaysLinear) {
  // Unclosed front matter, 450 000 lines of headings and items and a very long single line: each is
  // parsed in one pass and verified to a plain finding.
  TempDir dir;
  const Sealed sealed = seal_sample(dir.path());
  std::string huge = "```yaml\n";
  // 150000 rounds of three lines each give the 450000 lines.
  for (int k = 0; k < 150000; ++k) huge += "k: v\n## 6 - x\n1. **y**\n";
  // A single 4 MiB line of '#' at the end.
  huge += std::string(4u << 20, '#');
  write_bytes(sealed.package() / "soul.md", huge);
  auto r = verify::soul_verify(sealed.soul_id, sealed.storage);
  EXPECT_EQ(r.verdict, "FAILED");
  EXPECT_NE(r.message.find("TAMPER: bedrock_hash mismatch"), std::string::npos)
      << r.message.substr(0, 300);
  // The bedrock check on the parsed text fails as well, without going through the package.
  auto v = kvr_core::soul::validate_bedrock(kvr_core::soul::parse_soul_markdown(huge, "huge"));
  EXPECT_FALSE(v.ok);
}

struct Exported {
  fs::path plugin_dir;
};

Exported export_sample(const fs::path& root) {
  const Sealed sealed = seal_sample(root);
  // Builds the plugin create-only under root/export, with both optional arguments left empty.
  auto built = plugin::build_plugin_create_only(sealed.soul_id, sealed.storage, root / "export",
                                                std::nullopt, std::nullopt, "universal");
  EXPECT_TRUE(built.ok) << built.message;
  return Exported{built.plugin_dir.value_or(fs::path())};
}

TEST(HostilePlugin, EntriesThatAreNotRegularFilesStopEarly) {
  const std::string stop =
      "FAILED \xE2\x80\x94 plugin tree is unsafe or unreadable \xE2\x80\x94 unsupported filesystem "
      "entry: ";
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  } cases[] = {
      {"fifo",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "assets/pipe").c_str(), 0600), 0); }},
      {"link to a file inside",
       [](const fs::path& d) { fs::create_symlink("SKILL.md", d / "skills/river/again.md"); }},
      {"link to a folder",
       [](const fs::path& d) { fs::create_directory_symlink("/", d / "assets/root"); }},
      {"provenance as a link",
       [](const fs::path& d) {
         fs::rename(d / plugin::PROVENANCE_PATH, d / "assets/kvr/real.json");
         fs::create_symlink("real.json", d / plugin::PROVENANCE_PATH);
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Exported exported = export_sample(dir.path());
    // Each untouched export must verify before it is altered, so the later failure comes from the
    // change.
    ASSERT_TRUE(
        plugin::verify_plugin(exported.plugin_dir, {"codex", "claude-code", "vscode", "cursor"})
            .ok);
    c.make(exported.plugin_dir);
    auto r =
        plugin::verify_plugin(exported.plugin_dir, {"codex", "claude-code", "vscode", "cursor"});
    EXPECT_EQ(r.message.substr(0, stop.size()), stop) << c.what << ": " << r.message;
    // Exactly one error: checking stops at the first unsupported entry.
    EXPECT_EQ(r.errors.size(), 1u) << c.what;
  }
}

TEST(HostilePlugin, ProvenanceAsFolderHugeOrDeep) {
  TempDir dir;
  const Exported exported = export_sample(dir.path());
  const fs::path provenance = exported.plugin_dir / plugin::PROVENANCE_PATH;
  const std::vector<std::string> all = {"codex", "claude-code", "vscode", "cursor"};

  // 128 levels exceed the limit for the provenance file too.
  write_bytes(provenance, nested_arrays(128));
  auto deep = plugin::verify_plugin(exported.plugin_dir, all);
  EXPECT_NE(deep.message.find(
                "KVR provenance is missing or unreadable \xE2\x80\x94 recursion limit exceeded"),
            std::string::npos)
      << deep.message;

  // A file map of 100 000 entries: each is reported once, in one pass.
  std::string wide = "{\"files\":{";
  // Builds {"files":{"f0":"0",...}} with 100000 names, none of which exist in the plugin.
  for (int k = 0; k < 100000; ++k) wide += (k ? ",\"f" : "\"f") + std::to_string(k) + "\":\"0\"";
  wide += "}}";
  write_bytes(provenance, wide);
  auto huge = plugin::verify_plugin(exported.plugin_dir, all);
  EXPECT_FALSE(huge.ok);
  std::size_t missing = 0;
  // Counts only errors that start with the missing-file prefix.
  for (const auto& e : huge.errors) missing += e.rfind("provenance file missing: ", 0) == 0;
  // Each listed name gives exactly one missing-file error.
  EXPECT_EQ(missing, 100000u);

  fs::remove(provenance);
  // A folder in place of the provenance file is reported as missing or unreadable.
  fs::create_directory(provenance);
  auto folder = plugin::verify_plugin(exported.plugin_dir, all);
  const std::string unreadable =
      "FAILED \xE2\x80\x94 KVR provenance is missing or unreadable \xE2\x80\x94 ";
  EXPECT_EQ(folder.message.substr(0, unreadable.size()), unreadable);
}

}  // namespace
