// Package verification on packages made of fuzzed bytes.
//
// Input: two control bytes, then soul.md, bedrock.lock.json and ledger.jsonl separated
// by "\x1e\x1e". Control byte 0 chooses which files are generated from the fuzzed soul.md
// instead of taken as they are (so that the checks behind the hashes are reached);
// control byte 1 makes files links, folders or FIFOs and picks the soul id asked for.
//
// Invariants:
//   * the verdict is one of the three texts; ok exactly when VERIFIED and exactly when
//     there are no findings; an early stop carries its single finding as the message and
//     nothing else; a full run's message is the verdict line over all its findings;
//   * every finding of a full run is a TAMPER: or CHAIN: finding;
//   * MISSING only for a missing soul.md or lock, a dangling link counting as missing; a
//     link that leads somewhere is refused, never read through;
//   * verification writes nothing: the package folder is unchanged;
//   * the picked-folder check refuses exactly the links and non-regular files and
//     otherwise answers what the core answered;
//   * for a package generated entirely from its soul.md, the verdict is predicted
//     exactly (VERIFIED unless the document names another schema or another soul id).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "kvr_core/bedrock.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"
#include "kvr_core/verify.hpp"
#include "kvr_studio/verification.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
namespace ledger = kvr_core::ledger;
namespace bedrock = kvr_core::bedrock;

enum Generate : unsigned char { kLock = 1, kGenesis = 2, kExtraEvents = 4 };
enum class Kind { Regular, Link, Folder, Fifo };

json::Value genesis_payload(const bedrock::BedrockLock& lock) {
  json::Value sections = json::Value::object();
  for (const char* key : {"1", "2", "6", "9"}) {
    auto it = lock.sections.find(key);
    if (it != lock.sections.end()) json::push_entry(sections, key, it->second);
  }
  json::Value p = json::Value::object();
  json::push_entry(p, "soul_id", lock.soul_id);
  json::push_entry(p, "bedrock_hash", lock.bedrock_hash);
  json::push_entry(p, "schema", std::string(bedrock::SOUL_SCHEMA));
  json::push_entry(p, "sections", std::move(sections));
  json::push_entry(p, "identity_hash", lock.identity_hash);
  json::push_entry(p, "version", 1u);
  return p;
}

// The genesis event for the lock, then one chained event per line of `extra` that reads
// as {"kind": ..., "payload": ...}; other lines are copied as they are.
std::string generated_ledger(const bedrock::BedrockLock& lock, std::string_view extra,
                             bool with_extra) {
  auto previous = ledger::build_event("SOUL_INITIALIZED", genesis_payload(lock));
  std::string out = ledger::event_line(previous);
  if (!with_extra) return out;
  for (std::string_view line : kvr_core::text::split_lines(extra)) {
    auto v = json::parse(line);
    const json::Value* kind = v && v->is_object() && v->contains("kind") ? &(*v)["kind"] : nullptr;
    if (kind && kind->is_string()) {
      json::Value payload = v->contains("payload") ? (*v)["payload"] : json::Value();
      auto event = ledger::build_event(kind->get<std::string>(), std::move(payload), &previous);
      out += ledger::event_line(event);
      previous = std::move(event);
    } else {
      out.append(line);
      out += '\n';
    }
  }
  return out;
}

void place(const fs::path& path, std::string_view bytes, Kind kind, const fs::path& outside) {
  switch (kind) {
    case Kind::Regular: kvr_fuzz::write_bytes(path, bytes); return;
    case Kind::Link: {
      // An empty file behind a link becomes a dangling link instead.
      auto target = outside / path.filename();
      if (!bytes.empty()) kvr_fuzz::write_bytes(target, bytes);
      fs::create_symlink(target, path);
      return;
    }
    case Kind::Folder:
      fs::create_directory(path);
      kvr_fuzz::write_bytes(path / "inside", bytes);
      return;
    case Kind::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
      return;
  }
}

void check_shape(const kvr_core::verify::VerifyResult& r) {
  KVR_FUZZ_CHECK(r.verdict == "VERIFIED" || r.verdict == "FAILED" || r.verdict == "MISSING",
                 r.verdict);
  KVR_FUZZ_CHECK(r.ok == (r.verdict == "VERIFIED"), r.message);
  KVR_FUZZ_CHECK(r.ok == r.issues.empty(), r.message);
  const bool full = kvr_fuzz::starts_with(r.message, "VERIFIED \xE2\x80\x94 ") ||
                    kvr_fuzz::starts_with(r.message, "FAILED \xE2\x80\x94 ");
  if (!full) {
    KVR_FUZZ_CHECK(r.issues.size() == 1 && r.issues[0] == r.message, r.message);
    KVR_FUZZ_CHECK(!r.soul_id && !r.bedrock_hash && !r.lock_bedrock_hash && !r.genesis_sha &&
                       !r.seal_sha && !r.seal_kind && !r.seal_version && !r.chain_ok &&
                       r.chain_count == 0,
                   r.message);
    if (r.verdict == "MISSING")
      KVR_FUZZ_CHECK(kvr_fuzz::starts_with(r.message, "soul package not found: ") ||
                         r.message == "bedrock.lock.json not found",
                     r.message);
    return;
  }
  KVR_FUZZ_CHECK(r.verdict != "MISSING", r.message);
  KVR_FUZZ_CHECK(r.soul_id && r.bedrock_hash && r.lock_bedrock_hash, r.message);
  if (r.ok) {
    KVR_FUZZ_CHECK(r.message == "VERIFIED \xE2\x80\x94 " + *r.soul_id +
                                    " bedrock intact, chain ok (" + std::to_string(r.chain_count) +
                                    " events)",
                   r.message);
    KVR_FUZZ_CHECK(r.chain_ok && r.genesis_sha && r.seal_sha && r.seal_kind, r.message);
  } else {
    KVR_FUZZ_CHECK(r.message == "FAILED \xE2\x80\x94 " + kvr_fuzz::join(r.issues, "; "), r.message);
  }
  for (const auto& issue : r.issues)
    KVR_FUZZ_CHECK(
        kvr_fuzz::starts_with(issue, "TAMPER: ") || kvr_fuzz::starts_with(issue, "CHAIN: "), issue);
  if (!r.chain_ok) KVR_FUZZ_CHECK(r.chain_count == 0 && !r.genesis_sha && !r.seal_sha, r.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2) return 0;
  const unsigned char generate = data[0];
  const unsigned char layout = data[1];
  auto parts = kvr_fuzz::split_parts(kvr_fuzz::as_text(data + 2, size - 2), "\x1e\x1e", 3);
  const std::string_view soul_md = parts[0];

  const auto doc = kvr_core::soul::parse_soul_markdown(soul_md, "soul.md");
  const std::string own_id = bedrock::compute_soul_id(doc);
  const auto lock = bedrock::build_bedrock_lock(doc, own_id);
  const std::string lock_text =
      (generate & kLock) ? bedrock::lock_to_pretty_json(lock) : std::string(parts[1]);
  const std::string ledger_text = (generate & kGenesis)
                                      ? generated_ledger(lock, parts[2], generate & kExtraEvents)
                                      : std::string(parts[2]);

  const Kind soul_kind = static_cast<Kind>(layout & 3);
  const Kind lock_kind = static_cast<Kind>((layout >> 2) & 3);
  const Kind ledger_kind = static_cast<Kind>((layout >> 4) & 3);
  std::string asked = own_id;
  if (layout & 0x40)
    asked = own_id == "soul_0123456789ab" ? "soul_ba9876543210" : "soul_0123456789ab";
  if (layout & 0x80) asked = "SOUL_" + own_id.substr(5);

  const fs::path root = kvr_fuzz::fresh_dir("package");
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  const fs::path storage = root / "souls";
  const fs::path package = storage / (kvr_core::soul::is_valid_soul_id(asked) ? asked : own_id);
  fs::create_directories(package);
  place(package / "soul.md", soul_md, soul_kind, outside);
  place(package / "bedrock.lock.json", lock_text, lock_kind, outside);
  place(package / "ledger.jsonl", ledger_text, ledger_kind, outside);

  const auto before = kvr_fuzz::snapshot(root);
  const auto result = kvr_core::verify::soul_verify(asked, storage);
  KVR_FUZZ_CHECK(kvr_fuzz::snapshot(root) == before, "verification changed the package");
  check_shape(result);

  if (kvr_core::soul::is_valid_soul_id(asked)) {
    const auto picked = kvr_studio_lib::verify_package_in(package);
    KVR_FUZZ_CHECK(kvr_fuzz::snapshot(root) == before, "verifying a picked folder changed it");
    const Kind kinds[] = {soul_kind, lock_kind, ledger_kind};
    const char* names[] = {"soul.md", "bedrock.lock.json", "ledger.jsonl"};
    int first_unsafe = -1;
    for (int k = 0; k < 3 && first_unsafe < 0; ++k)
      if (kinds[k] != Kind::Regular) first_unsafe = k;
    if (first_unsafe >= 0) {
      const std::string unsafe =
          "REFUSED: unsafe package \xE2\x80\x94 " + std::string(names[first_unsafe]);
      KVR_FUZZ_CHECK(picked.verdict == "FAILED" && kvr_fuzz::starts_with(picked.message, unsafe),
                     picked.message);
      KVR_FUZZ_CHECK(picked.issues.size() == 1 && !picked.soul_id && !picked.package_dir,
                     picked.message);
    } else {
      KVR_FUZZ_CHECK(
          picked.verdict == result.verdict && picked.message == result.message &&
              picked.issues == result.issues && picked.ok == result.ok &&
              picked.soul_id == result.soul_id && picked.bedrock_hash == result.bedrock_hash &&
              picked.genesis_sha == result.genesis_sha && picked.seal_kind == result.seal_kind &&
              picked.chain_count == result.chain_count,
          picked.message + " / " + result.message);
      KVR_FUZZ_CHECK(picked.package_dir == kvr_core::text::display_path(fs::canonical(package)),
                     picked.message);
    }
  }

  if (layout & 0x80) {
    KVR_FUZZ_CHECK(result.verdict == "FAILED" &&
                       result.message == "invalid soul_id \xE2\x80\x94 expected soul_[0-9a-f]{12}",
                   result.message);
    return 0;
  }
  // A dangling link is a missing file; a link that leads somewhere is refused, not read.
  const bool soul_absent = soul_kind == Kind::Link && soul_md.empty();
  const bool lock_absent = lock_kind == Kind::Link && lock_text.empty();
  if (soul_absent) {
    KVR_FUZZ_CHECK(kvr_fuzz::starts_with(result.message, "soul package not found: "),
                   result.message);
  } else if (lock_absent) {
    KVR_FUZZ_CHECK(result.message == "bedrock.lock.json not found", result.message);
  } else if (soul_kind == Kind::Link) {
    KVR_FUZZ_CHECK(result.message == "TAMPER: soul.md is unreadable \xE2\x80\x94 a symbolic "
                                     "link is not followed",
                   result.message);
  } else if (soul_kind == Kind::Folder || soul_kind == Kind::Fifo) {
    KVR_FUZZ_CHECK(
        kvr_fuzz::starts_with(result.message, "TAMPER: soul.md is unreadable \xE2\x80\x94 "),
        result.message);
  }

  // Everything generated from the soul.md, all regular: the verdict is known.
  const bool plain =
      soul_kind == Kind::Regular && lock_kind == Kind::Regular && ledger_kind == Kind::Regular &&
      (generate & (kLock | kGenesis | kExtraEvents)) == (kLock | kGenesis) && !(layout & 0x40);
  if (plain && kvr_core::text::is_valid_utf8(soul_md)) {
    std::vector<std::string> expected;
    if (doc.soul_id()) {
      std::string_view claimed = *doc.soul_id();
      if (auto at = claimed.find("  #"); at != std::string_view::npos)
        claimed = claimed.substr(0, at);
      claimed = kvr_core::text::trim(claimed);
      if (!claimed.empty() && claimed != own_id)
        expected.push_back("TAMPER: soul_id in frontmatter does not match lock");
    }
    if (doc.schema() && *doc.schema() != bedrock::SOUL_SCHEMA)
      expected.push_back("TAMPER: soul schema does not match quorvane.soul.v0");
    KVR_FUZZ_CHECK(result.issues == expected, result.message);
    KVR_FUZZ_CHECK(result.chain_count == 1 && result.seal_kind == "SOUL_INITIALIZED" &&
                       result.seal_version == 1u && result.seal_sha == result.genesis_sha,
                   result.message);
  }
  return 0;
}
