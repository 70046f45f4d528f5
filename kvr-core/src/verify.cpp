/*
 * Verifies a soul package folder: its soul.md document, its bedrock lock and its ledger, producing
 * a MISSING, FAILED or VERIFIED verdict. open_package opens the folder and its three entries
 * without following links, and verify_files reads them under size limits. verify_files rebuilds
 * the lock from the document and compares hashes, soul_id, schema and identity hash, collecting
 * each difference as an issue string. It then streams the ledger through ledger::ChainCheck and,
 * for every event the check accepts, through AnchorWalk, which replays the genesis and amendment
 * events to confirm the lock matches the last sealing event. soul_verify and verify_opened run
 * this under parallel::guarded, so a run that does not complete yields the out-of-memory verdict.
 */
#include "kvr_core/verify.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "kvr_core/bedrock.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/parallel.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::verify {

namespace {

// The four bedrock sections. Slot k of SectionsDigest::entries always holds key k of this list,
// and digest_into, digest_of and the section loop in verify_files all rely on this order.
constexpr std::string_view SECTION_KEYS[] = {"1", "2", "6", "9"};
using ledger::PayloadView;

// What same_sections compares: whether the value exists, and the canonical text of its
// entries "1", "2", "6", "9" (absent for a value that is not an object). Canonical text
// is equal exactly when two JSON values are equal in kind and content, with object
// entries in any order and numbers compared in their own representation.
struct SectionsDigest {
  // False when the path given to digest_into is absent. same_digest then reports a mismatch, even
  // against another absent digest.
  bool present = false;
  // Empty (nullopt) for a section that is missing or whose canonical text could not be produced.
  // Two empty slots compare equal.
  std::array<std::optional<std::string>, 4> entries;
};

// Fills `digest` in place: the chain walk takes two digests per amendment, and reusing
// their strings keeps it from allocating for each.
void digest_into(SectionsDigest& digest, const PayloadView& payload,
                 std::initializer_list<std::string_view> path) {
  // Holds the caller's path plus one slot for the section key. Callers pass at most two keys, so n
  // + 1 stays within the four slots.
  std::array<std::string_view, 4> full{};
  std::size_t n = 0;
  for (std::string_view key : path) full[n++] = key;
  digest.present = payload.has(PayloadView::Path(full.data(), n));
  for (std::size_t k = 0; k < 4; ++k) {
    if (!digest.present) {
      // Clears any text left from an earlier use of this digest, so a reused digest never carries
      // stale entries.
      digest.entries[k].reset();
      continue;
    }
    full[n] = SECTION_KEYS[k];
    std::string& text = digest.entries[k] ? *digest.entries[k] : digest.entries[k].emplace();
    // On failure the slot becomes empty, so a missing section in both digests still compares
    // equal.
    if (!payload.canonical_into(PayloadView::Path(full.data(), n + 1), text))
      digest.entries[k].reset();
  }
}

// Builds a fresh digest, for one-off comparisons where there is no reusable digest to fill.
SectionsDigest digest_at(const PayloadView& payload, std::initializer_list<std::string_view> path) {
  SectionsDigest digest;
  digest_into(digest, payload, path);
  return digest;
}

// Lock hashes are written as JSON string literals so that they can be compared with the canonical
// text of the string entries in a chain payload. present is always true, and a section the lock
// lacks leaves its slot empty.
SectionsDigest digest_of(const bedrock::BedrockLock& lock) {
  SectionsDigest digest;
  digest.present = true;
  for (std::size_t k = 0; k < 4; ++k) {
    if (auto it = lock.sections.find(std::string(SECTION_KEYS[k])); it != lock.sections.end()) {
      std::string text;
      json::append_string_literal(text, it->second);
      digest.entries[k] = std::move(text);
    }
  }
  return digest;
}

// An absent digest never matches. Entries are compared slot by slot.
bool same_digest(const SectionsDigest& a, const SectionsDigest& b) {
  return a.present && b.present && a.entries == b.entries;
}

// The string under one top-level key, or nullopt. Callers compare with !=, so a missing key counts
// as a mismatch.
std::optional<std::string_view> string_of(const PayloadView& p, std::string_view key) {
  return p.string_at(PayloadView::Path(&key, 1));
}
std::optional<std::uint64_t> unsigned_of(const PayloadView& p, std::string_view key) {
  return p.unsigned_at(PayloadView::Path(&key, 1));
}

// The walk of the sealing chain against the lock, fed one event at a time in file order
// (a list of events and a streamed ledger go through the same walk).
class AnchorWalk {
 public:
  // Only a reference to the lock and a view of soul_id are kept, so both must outlive the walk.
  AnchorWalk(const bedrock::BedrockLock& lock, std::string_view soul_id)
      : lock_(lock), soul_id_(soul_id) {}

  void add(std::uint64_t seq, bool has_parent, std::string_view kind, std::string_view sha,
           const PayloadView& payload) {
    // Every event is counted, whatever its kind, so the index is the event's position among those
    // fed in. verify_lock_anchor uses it to index into its span.
    const std::size_t index = count_++;
    if (index == 0) {
      genesis_index = 0;
      genesis_sha = std::string(sha);
      if (seq != 1 || has_parent || kind != "SOUL_INITIALIZED") {
        invalid_genesis_ = true;
        return;
      }
      start(kind, sha, payload);
      return;
    }
    // A later genesis is only flagged. Events of kinds other than SOUL_AMENDED leave the walk's
    // state untouched.
    if (kind == "SOUL_INITIALIZED") repeated_genesis_ = true;
    if (invalid_genesis_ || kind != "SOUL_AMENDED") return;
    amend(index, seq, kind, sha, payload);
  }

  // Compares the lock with the state left by the last sealing event. For example, a genesis at
  // version 1 followed by two amendments leaves version_ at 3, so lock.version must be 3. The two
  // genesis failures each return a single finding and skip all other checks.
  std::vector<std::string> finish() {
    if (count_ == 0) return {"CHAIN: SOUL_INITIALIZED genesis event missing"};
    if (invalid_genesis_) return {"CHAIN: first event is not a valid SOUL_INITIALIZED genesis"};
    std::vector<std::string> out;
    if (repeated_genesis_)
      out.push_back("CHAIN: multiple SOUL_INITIALIZED genesis events are not allowed");
    for (std::string& f : findings_) out.push_back(std::move(f));
    if (lock_.version != version_) {
      out.push_back("TAMPER: bedrock lock version is not covered by the sealing chain");
    }
    if (lock_.bedrock_hash != bedrock_hash_) {
      out.push_back("TAMPER: bedrock lock hash does not match its sealed chain event");
    }
    if (!same_digest(digest_of(lock_), sections_)) {
      out.push_back("TAMPER: bedrock lock section hashes do not match its sealed chain event");
    }
    // With no amendment, the lock's identity hash must equal the genesis identity_hash. A genesis
    // without one fails this check.
    if (version_ == 1) {
      if (genesis_identity_ != lock_.identity_hash) {
        out.push_back("TAMPER: bedrock lock identity hash does not match SOUL_INITIALIZED genesis");
      }
    } else if (version_ >= 2 && lock_.prior_bedrock_hash != anchor_prior_) {
      out.push_back("TAMPER: bedrock lock prior hash does not match SOUL_AMENDED event");
    }
    return out;
  }

  // The genesis (first) event and the anchor event, when there are.
  std::optional<std::size_t> genesis_index;
  // Public fields read after the walk. The anchor fields are set only by start and amend, so they
  // name the last sealing event.
  std::optional<std::string> genesis_sha;
  std::optional<std::size_t> anchor_index;
  std::optional<std::string> anchor_sha;
  std::optional<std::string> anchor_kind;
  std::optional<std::uint64_t> anchor_version;

 private:
  void set_anchor(std::size_t index, std::string_view kind, std::string_view sha,
                  const PayloadView& payload) {
    anchor_index = index;
    // Assigned over the previous anchor's strings: one anchor per amendment.
    (anchor_sha ? *anchor_sha : anchor_sha.emplace()).assign(sha);
    (anchor_kind ? *anchor_kind : anchor_kind.emplace()).assign(kind);
    // Becomes nullopt when the payload has no unsigned version.
    anchor_version = unsigned_of(payload, "version");
  }

  // Each failed check adds a finding, but the state is still taken from the payload, so finish
  // compares the lock against it. A missing version becomes 0 and a missing bedrock_hash becomes
  // empty.
  void start(std::string_view kind, std::string_view sha, const PayloadView& p) {
    if (string_of(p, "soul_id") != soul_id_)
      findings_.push_back("TAMPER: SOUL_INITIALIZED genesis soul_id mismatch");
    if (string_of(p, "schema") != bedrock::SOUL_SCHEMA) {
      findings_.push_back("TAMPER: SOUL_INITIALIZED genesis schema mismatch");
    }
    if (unsigned_of(p, "version") != std::uint64_t{1}) {
      findings_.push_back("TAMPER: SOUL_INITIALIZED genesis version must be 1");
    }
    version_ = unsigned_of(p, "version").value_or(0);
    bedrock_hash_ = std::string(string_of(p, "bedrock_hash").value_or(""));
    digest_into(sections_, p, {"sections"});
    if (auto identity = string_of(p, "identity_hash")) genesis_identity_ = std::string(*identity);
    set_anchor(0, kind, sha, p);
  }

  // Checks the amendment against the state left by the previous sealing event, then advances to
  // this event's values even when a check failed. A wrong value is therefore flagged once, and the
  // next amendment is compared with it.
  void amend(std::size_t index, std::uint64_t seq, std::string_view kind, std::string_view sha,
             const PayloadView& p) {
    // Named only when there is a finding; most amendments have none.
    const auto event = [seq] { return "SOUL_AMENDED event " + std::to_string(seq); };
    if (string_of(p, "soul_id") != soul_id_)
      findings_.push_back("TAMPER: " + event() + " soul_id mismatch");
    // For example, a genesis at version 1 followed by an amendment at version 3 gives "not
    // contiguous". version_ then becomes 3, so the next amendment must be at version 4.
    const std::uint64_t version = unsigned_of(p, "version").value_or(0);
    if (version != version_ + 1)
      findings_.push_back("CHAIN: " + event() + " version is not contiguous");
    version_ = version;
    const std::string_view prior = string_of(p, "prior_bedrock_hash").value_or("");
    if (prior != bedrock_hash_)
      findings_.push_back("CHAIN: " + event() + " prior_bedrock_hash mismatch");
    // Reuses scratch_ so the prior digest allocates no new strings for each amendment.
    digest_into(scratch_, p, {"section_hashes", "prior"});
    if (!same_digest(scratch_, sections_)) {
      findings_.push_back("CHAIN: " + event() + " prior section hashes mismatch");
    }
    (anchor_prior_ ? *anchor_prior_ : anchor_prior_.emplace()).assign(prior);
    bedrock_hash_.assign(string_of(p, "bedrock_hash").value_or(""));
    digest_into(sections_, p, {"section_hashes", "current"});
    // The identity check applies only to an unamended chain. An amended chain that still ends at
    // version 1 therefore fails it.
    genesis_identity_.reset();
    set_anchor(index, kind, sha, p);
  }

  const bedrock::BedrockLock& lock_;
  std::string_view soul_id_;
  std::size_t count_ = 0;
  bool invalid_genesis_ = false;
  bool repeated_genesis_ = false;
  std::vector<std::string> findings_;
  // version_, bedrock_hash_ and sections_ describe the latest sealing event. Each amendment's
  // prior values, and finally the lock, must match them.
  std::uint64_t version_ = 0;
  std::string bedrock_hash_;
  SectionsDigest sections_;
  SectionsDigest scratch_;  // the prior digest of the amendment at hand
  std::optional<std::string> genesis_identity_;
  std::optional<std::string> anchor_prior_;
};

}  // namespace

// The message is also the result's only issue.
VerifyResult verdict_simple(std::string_view verdict, std::string message) {
  VerifyResult out;
  out.verdict = std::string(verdict);
  out.issues.push_back(message);
  out.message = std::move(message);
  return out;
}

// A null on either side never matches. Only the entries "1", "2", "6" and "9" of each value are
// compared, and other keys are ignored.
bool same_sections(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) return false;
  return same_digest(digest_at(ledger::DomPayload(*a), {}), digest_at(ledger::DomPayload(*b), {}));
}

LockAnchor verify_lock_anchor(std::span<const ledger::LedgerEvent> events,
                              const bedrock::BedrockLock& lock, std::string_view soul_id) {
  AnchorWalk walk(lock, soul_id);
  for (const ledger::LedgerEvent& event : events) {
    walk.add(event.seq, event.parent_sha.has_value(), event.kind, event.sha,
             ledger::DomPayload(event.payload));
  }
  LockAnchor out;
  out.findings = walk.finish();
  // These point into events and are valid only while its storage lives. genesis is set whenever
  // events is non-empty.
  if (walk.genesis_index) out.genesis = &events[*walk.genesis_index];
  if (walk.anchor_index) out.anchor = &events[*walk.anchor_index];
  return out;
}

namespace {

// The opens refuse a link at a package file (ELOOP): whatever it points to, it is not
// part of the package. A link that leads nowhere is no file at all: missing.
constexpr std::string_view NO_LINKS = "a symbolic link is not followed";

// A failed open counts as missing when the name does not exist, or when it is a link whose target
// cannot be stat'ed (a dangling link). A link to an existing target stays an error and is refused
// later with NO_LINKS.
void open_entry(const os::File& folder, PackageFiles::Entry& entry) {
  auto file = os::open_no_follow_at(folder, entry.name);
  if (!file) {
    entry.error = std::move(file).error();
    entry.missing = entry.error->is_not_found() ||
                    (entry.error->os_code() == ELOOP && !os::stat_at(folder, entry.name));
    return;
  }
  auto status = os::fstat(*file);
  if (!status) {
    entry.error = std::move(status).error();
    return;
  }
  entry.status = *status;
  entry.file = std::move(file).value();
}

// The size of an opened package file that may be read: refused as read_file refuses (a
// folder, anything else that is not a regular file), and when it is past its limit.
Result<std::uint64_t> readable_size(const PackageFiles::Entry& entry, std::uint64_t limit) {
  // The order matters: a link is reported with NO_LINKS before the entry's own error, and a folder
  // gets EISDIR before the general regular-file refusal.
  if (!entry.file && entry.error->os_code() == ELOOP)
    return fail(KvrError::io_custom(std::string(NO_LINKS)));
  if (!entry.file) return fail(*entry.error);
  if (S_ISDIR(entry.status.st_mode)) return fail(KvrError::io(EISDIR));
  if (!S_ISREG(entry.status.st_mode)) return fail(KvrError::io_custom("not a regular file"));
  // A negative st_size is clamped to 0 before the limit check.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(entry.status.st_size, 0));
  if (size > limit) return fail(os::file_too_large(limit));
  return size;
}

Result<std::string> read_entry(const PackageFiles::Entry& entry, std::uint64_t limit) {
  KVR_ASSIGN(const std::uint64_t size, readable_size(entry, limit));
  return os::read_up_to(*entry.file, limit, size);
}

// The ledger's streamed reading, with the refusals of read_entry before it.
Result<void> scan_entry(const PackageFiles::Entry& entry, std::uint64_t limit,
                        const std::function<void(const ledger::ScannedEvent&)>& on_event) {
  // Only the refusals are used here; the size itself is discarded.
  KVR_TRY(readable_size(entry, limit));
  return ledger::scan_ledger(*entry.file, limit, on_event);
}

// True only for an absent entry. Any other open error goes on to reading and is reported there as
// unreadable.
bool not_found(const PackageFiles::Entry& entry) { return !entry.file && entry.missing; }

VerifyResult verify_files(std::string_view soul_id, const PackageFiles& files,
                          const PackageLimits& limits);

// The package folder `name` of `at` (none: the current folder) opened with its files.
PackageFiles open_package_in(const os::File* at, const fs::path& name, const fs::path& shown) {
  PackageFiles files;
  files.folder = shown;
  auto dir = os::open_dir_at(at, name);
  // Each entry gets the folder's error but missing stays false. folder_opened remaining false is
  // what makes verify_files report MISSING.
  if (!dir) {
    // Nothing in a folder that cannot be opened is found.
    for (PackageFiles::Entry* entry : {&files.soul_md, &files.lock, &files.ledger})
      entry->error = dir.error();
    return files;
  }
  files.folder_opened = true;
  for (PackageFiles::Entry* entry : {&files.soul_md, &files.lock, &files.ledger})
    open_entry(*dir, *entry);
  return files;
}

}  // namespace

PackageFiles open_package(const fs::path& folder) {
  // A null directory means the current folder, and the path is also the one shown in messages.
  return open_package_in(nullptr, folder, folder);
}

PackageFiles open_package_at(const os::File& at, const fs::path& name, const fs::path& shown) {
  return open_package_in(&at, name, shown);
}

VerifyResult out_of_memory() {
  return verdict_simple("FAILED", refusal("not enough memory to verify the package"));
}

// The id is validated before any file is touched. If the guarded run does not complete, the
// out-of-memory verdict replaces whatever out holds.
VerifyResult soul_verify(std::string_view soul_id, const std::optional<fs::path>& storage_root,
                         const PackageLimits& limits) {
  if (!soul::is_valid_soul_id(soul_id)) {
    return verdict_simple("FAILED", "invalid soul_id — expected soul_[0-9a-f]{12}");
  }
  VerifyResult out;
  auto done = parallel::guarded([&] {
    out =
        verify_files(soul_id, open_package(init::soul_package_dir(soul_id, storage_root)), limits);
  });
  return done ? out : out_of_memory();
}

VerifyResult verify_opened(std::string_view soul_id, const PackageFiles& files,
                           const PackageLimits& limits) {
  VerifyResult out;
  auto done = parallel::guarded([&] { out = verify_files(soul_id, files, limits); });
  return done ? out : out_of_memory();
}

namespace {

// Checks in order: a missing folder, soul.md or lock gives MISSING; an unreadable soul.md or lock
// returns FAILED at once. After that, every content check only adds an issue, so one report lists
// them all.
VerifyResult verify_files(std::string_view soul_id, const PackageFiles& files,
                          const PackageLimits& limits) {
  // A folder that cannot be opened (none there, not a folder, a link) holds no soul.md.
  if (!files.folder_opened || not_found(files.soul_md)) {
    return verdict_simple("MISSING", "soul package not found: " + text::display_path(files.folder));
  }
  if (not_found(files.lock)) return verdict_simple("MISSING", "bedrock.lock.json not found");

  auto soul_text = read_entry(files.soul_md, limits.soul_md);
  // A read error is carried into doc, so one message covers both read and parse failures.
  auto doc = soul_text ? soul::read_soul_text(std::move(soul_text).value(),
                                              text::display_path(files.folder / "soul.md"))
                       : Result<soul::SoulDocument>(fail(std::move(soul_text).error()));
  if (!doc)
    return verdict_simple("FAILED", "TAMPER: soul.md is unreadable — " + doc.error().text());

  const std::string lock_unreadable = "TAMPER: bedrock.lock.json is unreadable — ";
  auto lock_text = read_entry(files.lock, limits.lock);
  if (!lock_text) return verdict_simple("FAILED", lock_unreadable + lock_text.error().text());
  auto lock_json = json::parse(*lock_text);
  if (!lock_json) return verdict_simple("FAILED", lock_unreadable + lock_json.error().text());
  if (!lock_json->is_object()) {
    return verdict_simple("FAILED", "TAMPER: bedrock.lock.json must contain an object");
  }
  auto lock = bedrock::lock_from_json(*lock_json);
  if (!lock) return verdict_simple("FAILED", lock_unreadable + lock.error().text());

  VerifyResult out;
  out.soul_id = std::string(soul_id);
  std::vector<std::string>& issues = out.issues;

  const bedrock::BedrockLock recomputed = bedrock::build_bedrock_lock(*doc, soul_id);
  out.bedrock_hash = recomputed.bedrock_hash;
  out.lock_bedrock_hash = lock->bedrock_hash;
  if (recomputed.bedrock_hash != lock->bedrock_hash)
    issues.push_back("TAMPER: bedrock_hash mismatch");
  for (std::string_view k : SECTION_KEYS) {
    const std::string key(k);
    auto mine = recomputed.sections.find(key);
    auto locked = lock->sections.find(key);
    // A section the document lacks is skipped. A section present in the document but absent from
    // the lock, or hashed differently, is a mismatch.
    if (mine == recomputed.sections.end()) continue;
    if (locked == lock->sections.end() || locked->second != mine->second) {
      issues.push_back(std::string("TAMPER: bedrock section §") + key + " hash mismatch");
    }
  }
  if (doc->soul_id()) {
    std::string_view claimed = *doc->soul_id();
    // For example, "soul_0123456789ab  # note" is cut at the two spaces before '#' and trimmed to
    // "soul_0123456789ab". An empty claim is not compared.
    if (auto comment = claimed.find("  #"); comment != std::string_view::npos) {
      claimed = claimed.substr(0, comment);
    }
    claimed = text::trim(claimed);
    if (!claimed.empty() && claimed != lock->soul_id) {
      issues.push_back("TAMPER: soul_id in frontmatter does not match lock");
    }
  }
  if (lock->soul_id != soul_id) {
    issues.push_back("TAMPER: bedrock lock soul_id does not match package soul_id");
  }
  // The document's schema is checked only when it declares one; the lock's schema is always
  // checked.
  if ((doc->schema() && *doc->schema() != bedrock::SOUL_SCHEMA) ||
      lock->schema != bedrock::SOUL_SCHEMA) {
    issues.push_back("TAMPER: soul schema does not match " + std::string(bedrock::SOUL_SCHEMA));
  }
  if (recomputed.identity_hash != lock->identity_hash) {
    issues.push_back("TAMPER: identity_frontmatter hash mismatch");
  }

  if (not_found(files.ledger)) {
    issues.push_back("CHAIN: ledger.jsonl missing");
  } else {
    // Streamed: a ledger of any length is checked without holding its events.
    ledger::ChainCheck chain;
    AnchorWalk walk(*lock, soul_id);
    auto scanned = scan_entry(files.ledger, limits.ledger, [&](const ledger::ScannedEvent& e) {
      // Events the chain check rejects never reach the walk, and chain.result reports that failure
      // instead.
      if (!chain.add(e)) return;
      walk.add(e.seq, e.parent_sha.has_value(), e.kind, e.sha, *e.payload);
    });
    // Running out of memory discards every issue found so far and returns the out-of-memory
    // verdict.
    if (!scanned && parallel::is_out_of_memory(scanned.error())) return out_of_memory();
    if (!scanned) {
      issues.push_back("CHAIN: ledger unreadable — " + scanned.error().text());
    } else if (const ledger::LedgerVerify check = chain.result(); !check.ok) {
      issues.push_back("CHAIN: " + check.error.value_or(""));
    } else {
      // The walk's findings and seal details are reported only when the ledger read and chain
      // check both succeed.
      out.chain_ok = true;
      out.chain_count = check.count;
      for (std::string& finding : walk.finish()) issues.push_back(std::move(finding));
      out.genesis_sha = walk.genesis_sha;
      out.seal_sha = walk.anchor_sha;
      out.seal_kind = walk.anchor_kind;
      out.seal_version = walk.anchor_version;
    }
  }

  // ok holds exactly when no issue was recorded. A failure message joins all issues with "; ".
  out.ok = issues.empty();
  if (out.ok) {
    out.verdict = "VERIFIED";
    out.message = "VERIFIED — " + std::string(soul_id) + " bedrock intact, chain ok (" +
                  std::to_string(out.chain_count) + " events)";
  } else {
    out.verdict = "FAILED";
    out.message = "FAILED — ";
    for (std::size_t i = 0; i < issues.size(); ++i) {
      if (i > 0) out.message += "; ";
      out.message += issues[i];
    }
  }
  return out;
}

}  // namespace

}  // namespace kvr_core::verify
