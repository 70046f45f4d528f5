/*
 * Creates a sealed soul package from a soul markdown file. init_soul reads and validates the
 * document, builds the bedrock lock, derives the soul id from the bedrock hash and creates a
 * uniquely named staging folder in the storage root. seal_in_staging writes soul.md, the lock, a
 * one-entry ledger and a receipt into that folder, then publishes it under the package name. Every
 * failure returns an InitOutcome with `refused` set and a message, and a guard in init_soul
 * removes the staging folder that such a failure leaves behind. seal_soul_create_only first
 * prepares an owner-only storage root, and unpublish_package undoes a publish using the stat
 * recorded in the outcome.
 */
#include "kvr_core/init.hpp"

#include <fcntl.h>

#include <cerrno>

#include "kvr_core/bedrock.hpp"
#include "kvr_core/fs_tx.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/ledger.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::init {

namespace {

// Built on the first call and shared after that. It is a relative path, so it resolves against the
// process's current directory each time it is used.
const fs::path& default_root() {
  static const fs::path ROOT = "souls";
  return ROOT;
}

// Returns a reference into either the caller's optional or the static default, so the result is
// valid only while `storage_root` is alive and unchanged.
const fs::path& root_or_default(const std::optional<fs::path>& storage_root) {
  return storage_root ? *storage_root : default_root();
}

// The hidden-name label of a package's staging folder in the storage root.
std::string staging_label(std::string_view soul_id) { return std::string(soul_id) + "-kvr-stage"; }

// Only the message and the refused flag are set; every other outcome field keeps its default.
InitOutcome refused(std::string message) {
  InitOutcome out;
  out.message = std::move(message);
  out.refused = true;
  return out;
}

// Only sections 1, 2, 6 and 9 are copied, in that order, and any the lock lacks are skipped. For
// example, a lock without section 6 gives a sections object with keys 1, 2 and 9.
json::Value genesis_payload(const bedrock::BedrockLock& lock) {
  json::Value sections = json::Value::object();
  for (const char* key : {"1", "2", "6", "9"}) {
    if (auto it = lock.sections.find(key); it != lock.sections.end()) {
      json::push_entry(sections, key, it->second);
    }
  }
  json::Value payload = json::Value::object();
  json::push_entry(payload, "soul_id", lock.soul_id);
  json::push_entry(payload, "bedrock_hash", lock.bedrock_hash);
  json::push_entry(payload, "schema", std::string(bedrock::SOUL_SCHEMA));
  json::push_entry(payload, "sections", std::move(sections));
  json::push_entry(payload, "identity_hash", lock.identity_hash);
  json::push_entry(payload, "version", std::uint64_t{1});
  return payload;
}

// The receipt hash covers only command, soul_id, bedrock_hash and genesis_sha. package_dir, schema
// and chain_ok sit in the receipt but outside the hash, so the same soul stored under another root
// hashes the same.
json::Value build_receipt(const std::string& soul_id, const std::string& bedrock_hash,
                          const fs::path& package_dir, const std::string& genesis_sha) {
  json::Value covered = json::Value::object();
  json::push_entry(covered, "command", "init-soul");
  json::push_entry(covered, "soul_id", soul_id);
  json::push_entry(covered, "bedrock_hash", bedrock_hash);
  json::push_entry(covered, "genesis_sha", genesis_sha);

  json::Value receipt = json::Value::object();
  json::push_entry(receipt, "command", "init-soul");
  json::push_entry(receipt, "soul_id", soul_id);
  json::push_entry(receipt, "bedrock_hash", bedrock_hash);
  json::push_entry(receipt, "schema", std::string(bedrock::SOUL_SCHEMA));
  json::push_entry(receipt, "package_dir", text::display_path(package_dir));
  json::push_entry(receipt, "genesis_sha", genesis_sha);
  json::push_entry(receipt, "chain_ok", true);
  // The key takes its last place first; the hash fills it once computed.
  json::push_entry(receipt, "receipt_hash", nullptr);
  // hash_payload hashes the canonical key order of `covered`, so the order in which its four
  // entries were pushed does not affect the result.
  receipt["receipt_hash"] = hash::hash_payload(covered);
  return receipt;
}

}  // namespace

// The soul id becomes one path component directly under the root, for example root "souls" and id
// X give souls/X.
fs::path soul_package_dir(std::string_view soul_id, const std::optional<fs::path>& storage_root) {
  return root_or_default(storage_root) / fs::path(std::string(soul_id));
}

// The mode is set by chmod after creation, so it is 0700 whatever the process umask is.
Result<void> set_private_dir(const fs::path& path) { return os::chmod(path, 0700); }

Result<void> set_private_file(const fs::path& path) { return os::chmod(path, 0600); }

// An existing file is truncated. The file is closed, with close errors reported, before its mode
// is narrowed to 0600.
Result<void> write_private_file(const fs::path& path, std::string_view content) {
  KVR_ASSIGN(os::File file, os::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  KVR_TRY(os::write_all(file, content));
  KVR_TRY(file.close());
  return set_private_file(path);
}

// Only the name-taken error is reworded. Other publish errors pass through unchanged, and on
// success the stat of the published folder comes back for the outcome's package_made.
Result<struct stat> publish_package(const fs::path& staging_dir, const fs::path& package_dir) {
  auto published = fs_tx::publish_dir(staging_dir, package_dir);
  if (!published && fs_tx::is_name_taken(published.error())) {
    return fail(KvrError::message("package already exists at " + text::display_path(package_dir)));
  }
  return published;
}

// Returns success without doing anything when the outcome lacks a package dir, a publish stat or a
// soul id, as every refused outcome does. The storage folder is opened as a directory handle for
// the removal below it.
Result<void> unpublish_package(const InitOutcome& sealed) {
  if (!sealed.package_dir || !sealed.package_made || !sealed.soul_id) return {};
  const fs::path& package_dir = *sealed.package_dir;
  const fs::path storage = fs_tx::parent_folder(package_dir);
  KVR_ASSIGN(const os::File parent, os::open(storage, O_RDONLY | O_DIRECTORY));
  // Under a staging folder's name while it is emptied: a crash leaves the whole package
  // or none, and no package-looking folder half removed.
  return fs_tx::remove_published_dir_at(parent, storage, package_dir.filename(),
                                        *sealed.package_made, staging_label(*sealed.soul_id));
}

// Prepares the storage root first and then runs the same init_soul path with the same
// storage_root.
InitOutcome seal_soul_create_only(const fs::path& soul_md,
                                  const std::optional<fs::path>& storage_root) {
  const fs::path& root = root_or_default(storage_root);
  // mkdir_all asks for 0777, which the umask narrows. The chmod to 0700 follows only when creation
  // succeeded.
  auto prepared = os::mkdir_all(root, 0777);
  if (prepared) prepared = set_private_dir(root);
  if (!prepared) {
    return refused(
        refusal("cannot prepare private Studio soul storage: " + prepared.error().text()));
  }
  return init_soul(soul_md, storage_root);
}

namespace {

// Steps that run inside the staging folder; any refusal here removes that folder.
InitOutcome seal_in_staging(const soul::SoulDocument& doc, const bedrock::BedrockLock& lock,
                            const fs::path& package_dir, const fs::path& staging) {
  // The staging folder is made owner-only before any file lands in it.
  if (auto priv = set_private_dir(staging); !priv) {
    return refused(refusal("cannot make package staging private: " + priv.error().text()));
  }
  const std::string& soul_id = lock.soul_id;
  // The derived soul id is stamped into the raw text, so the packaged soul.md carries the id
  // computed from its own bedrock.
  const std::string sealed_text = soul::stamp_soul_id(doc.raw(), soul_id);

  if (auto w = write_private_file(staging / "soul.md", sealed_text); !w) {
    return refused(refusal("write soul.md: " + w.error().text()));
  }
  if (auto w =
          write_private_file(staging / "bedrock.lock.json", bedrock::lock_to_pretty_json(lock));
      !w) {
    return refused(refusal("write lock: " + w.error().text()));
  }
  // The ledger is created inside staging, so it moves into the package together with the other
  // files at publish.
  const fs::path ledger_path = staging / "ledger.jsonl";
  auto ledger = ledger::Ledger::open(ledger_path);
  if (!ledger) return refused(refusal("ledger: " + ledger.error().text()));
  // The genesis event's sha is kept for the receipt and the outcome.
  auto genesis = ledger->append("SOUL_INITIALIZED", genesis_payload(lock));
  if (!genesis) return refused(refusal("genesis append: " + genesis.error().text()));
  // The mode is narrowed only after the append, once the ledger file is known to exist.
  if (auto priv = set_private_file(ledger_path); !priv) {
    return refused(refusal("cannot make ledger private: " + priv.error().text()));
  }
  // The chain is read back and checked before the receipt claims chain_ok.
  const ledger::LedgerVerify check = ledger->verify();
  if (!check.ok) {
    return refused(refusal("genesis chain failed verification — " + check.error.value_or("")));
  }

  // The receipt names the final package_dir, not the staging path it is written into.
  json::Value receipt = build_receipt(soul_id, lock.bedrock_hash, package_dir, genesis->sha);
  if (auto w = write_private_file(staging / "receipt.json", json::to_pretty(receipt) + "\n"); !w) {
    return refused(refusal("write receipt: " + w.error().text()));
  }
  // Publishing comes last, after every file is written and checked, so the package name appears
  // only for a complete package. A package that appeared since init_soul's check is refused here.
  auto published = publish_package(staging, package_dir);
  if (!published) {
    return refused(refusal("cannot publish sealed package: " + published.error().text()));
  }

  InitOutcome out;
  out.soul_id = soul_id;
  out.bedrock_hash = lock.bedrock_hash;
  out.package_dir = package_dir;
  out.genesis_sha = genesis->sha;
  out.receipt = std::move(receipt);
  // package_made is the published folder's stat, which unpublish_package needs to remove this
  // exact folder later.
  out.package_made = *published;
  out.message = std::string(doc.name()) +
                " is mapped. Hash-sealed and ledgered locally. soul_id = " + soul_id;
  out.ok = true;
  return out;
}

}  // namespace

// A failure before staging exists returns without touching storage. After staging is created,
// every return passes through the cleanup guard.
InitOutcome init_soul(const fs::path& soul_md, const std::optional<fs::path>& storage_root) {
  auto doc = soul::read_soul_file(soul_md);
  if (!doc) return refused(refusal(doc.error().text()));

  // A document without a schema is accepted; only a present schema that differs is refused.
  if (doc->schema() && *doc->schema() != bedrock::SOUL_SCHEMA) {
    return refused(refusal("unsupported schema \"" + std::string(*doc->schema()) +
                           "\" — expected " + std::string(bedrock::SOUL_SCHEMA)));
  }
  const soul::ValidateBedrock validation = soul::validate_bedrock(*doc);
  // Validation errors are joined one per line and returned as they are, without the refusal()
  // wrapping the other messages get.
  if (!validation.ok) {
    std::string message;
    for (const std::string& error : validation.errors) {
      if (!message.empty()) message += '\n';
      message += error;
    }
    return refused(std::move(message));
  }

  // One pass over the bedrock gives the lock and the soul id its hash derives.
  bedrock::BedrockLock lock = bedrock::build_bedrock_lock(*doc, "");
  // build_bedrock_lock was given an empty id, and the real id is filled in here from the lock's
  // own bedrock hash.
  lock.soul_id = bedrock::soul_id_of_bedrock_hash(lock.bedrock_hash);
  const std::string& soul_id = lock.soul_id;
  const fs::path package_dir = soul_package_dir(soul_id, storage_root);
  // This is an early refusal for an existing package. publish_package checks again in case one
  // appears in between.
  if (os::stat(package_dir)) {
    return refused(refusal("soul package already exists at " + text::display_path(package_dir)));
  }

  // Staging is created in the same root as the package, so publishing it is a move within one
  // folder.
  auto staging = fs_tx::create_unique_dir(root_or_default(storage_root), staging_label(soul_id));
  if (!staging)
    return refused(refusal("cannot prepare package staging: " + staging.error().text()));

  // On success the staging folder is already gone (it became the package); on a refusal,
  // an exception included, it goes with its content.
  struct StagingCleanup {
    // Refers to the path held by `staging`, which outlives this guard because it is declared first
    // in init_soul.
    const fs::path& path;
    ~StagingCleanup() {
      try {
        (void)os::remove_all(path);
      } catch (...) {  // memory ran out: the hidden stage stays, blocking nothing
      }
    }
  } cleanup{*staging};
  // The outcome is built before the guard's destructor runs. On success the staging path no longer
  // names a folder, because publishing moved it to the package name.
  return seal_in_staging(*doc, lock, package_dir, *staging);
}

}  // namespace kvr_core::init
