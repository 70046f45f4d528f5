/*
 * Builds a verification card for a stored soul and saves bytes as a new file that never replaces
 * an existing one. verification_card_in checks the soul id, runs a fresh soul verification against
 * storage and renders the result as pretty JSON with a trailing newline, kept within
 * MAX_CARD_BYTES. atomic_create writes those bytes to a uniquely named temporary file in the
 * destination's resolved folder and flushes it. It then gives the file its final name with a
 * create-only rename and flushes the folder, removing what it wrote if any of these steps fails.
 */
#include "kvr_studio/cards.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "kvr_core/fs_tx.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/verify.hpp"
#include "kvr_studio/records.hpp"
#include "kvr_studio/storage.hpp"

namespace kvr_studio_lib {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
namespace os = kvr_core::os;
using kvr_core::fail;
using kvr_core::KvrError;
using kvr_core::Result;

namespace {

Result<void> refuse(std::string text) { return fail(KvrError::message(std::move(text))); }

// The path without trailing separators (a root stays a root), so that "dir/name/"
// still names "name".
fs::path without_trailing_separators(const fs::path& path) {
  // For example "dir/name/" becomes "dir/name", and "///" becomes "/" because the loop stops at
  // one character.
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Writes bytes into a fresh file at temp, flushed to stable storage; the file is
// removed again when any step fails.
Result<void> write_flushed(os::File file, const fs::path& temp, std::string_view bytes) {
  // Each step runs only when the one before it succeeded, so the first error is the one returned;
  // the unlink's own result is ignored.
  Result<void> written = os::write_all(file, bytes);
  if (written) written = os::fsync(file);
  if (written) written = file.close();
  if (!written) (void)os::unlink(temp);
  return written;
}

}  // namespace

Result<std::string> verification_card_in(const fs::path& storage, std::string_view soul_id) {
  if (!kvr_core::soul::is_valid_soul_id(soul_id)) {
    return fail(KvrError::message(std::string(kvr_core::soul::MALFORMED_SOUL_ID)));
  }
  const std::string id(soul_id);
  const auto result = kvr_core::verify::soul_verify(id, storage);
  if (!result.ok) return fail(KvrError::message("soul verification failed — " + result.message));

  json::Value card = json::Value::object();
  json::push_entry(card, "schema", "quorvane.verification_card.v1");
  json::push_entry(card, "verdict", "VERIFIED");
  json::push_entry(card, "claim",
                   "Package integrity verified by kvr-core; not a private-key signature or proof "
                   "of consciousness.");
  json::push_entry(card, "soul_id", id);
  json::push_entry(card, "bedrock_hash",
                   result.bedrock_hash ? json::Value(*result.bedrock_hash) : json::Value(nullptr));
  json::push_entry(card, "genesis_sha",
                   result.genesis_sha ? json::Value(*result.genesis_sha) : json::Value(nullptr));
  json::push_entry(card, "chain_count", result.chain_count);
  json::push_entry(card, "seal_kind", SEAL_KIND);

  std::string bytes = json::to_pretty(card);
  // Refused at MAX_CARD_BYTES itself and not only above it, so that after the newline is added the
  // card is at most MAX_CARD_BYTES long and still passes atomic_create's size check.
  if (bytes.size() >= MAX_CARD_BYTES) {
    return fail(KvrError::message("verification card exceeded its size bound"));
  }
  bytes += '\n';
  return bytes;
}

Result<void> atomic_create(const fs::path& destination, std::string_view bytes) {
  if (bytes.size() > MAX_CARD_BYTES) return refuse("verification card exceeds 65536 bytes");
  // This is an early refusal with a clear message; the create-only rename below is what actually
  // keeps an existing file from being replaced.
  if (os::stat(destination)) return refuse("destination already exists; choose a new filename");

  const fs::path target = without_trailing_separators(destination);
  // A bare root such as "/" has no relative part, so there is no name to create.
  if (!target.has_relative_path()) return refuse("destination has no parent directory");
  // Resolving the parent places the temporary file in the same folder as the final name, so the
  // rename below stays within one directory.
  auto parent = os::realpath(target.parent_path());
  if (!parent) return refuse("destination folder is unavailable — " + parent.error().text());
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return refuse("destination has no filename");
  const fs::path final_path = *parent / name;

  for (int attempt = 0; attempt < MAX_NAME_CANDIDATES; ++attempt) {
    const fs::path temp = *parent / (".kvr-card-" + std::to_string(os::process_id()) + "-" +
                                     std::to_string(UNIQUE_FILE.fetch_add(1)) + ".tmp");
    // O_EXCL makes the open fail with EEXIST when the candidate name is taken. Only that error
    // moves on to the next counter value; any other error ends the save.
    auto opened = os::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!opened) {
      if (opened.error().os_code() == EEXIST) continue;
      return fail(std::move(opened).error());
    }
    KVR_TRY(write_flushed(std::move(opened).value(), temp, bytes));
    // The complete, flushed bytes get their name in one create-only step, which fails
    // rather than replace a file that appeared meanwhile.
    if (auto placed = kvr_core::fs_tx::rename_file_create_only(temp, final_path); !placed) {
      (void)os::unlink(temp);
      return refuse("destination was not created — " + placed.error().text());
    }
    // Saved only once the name itself is on stable storage; otherwise the card goes.
    if (auto flushed = os::fsync_path(*parent); !flushed) {
      (void)os::unlink(final_path);
      return refuse("destination was not created — " + flushed.error().text());
    }
    return {};
  }
  // This is reached only after all MAX_NAME_CANDIDATES temporary names were found taken.
  return refuse("could not allocate an atomic card file");
}

}  // namespace kvr_studio_lib
