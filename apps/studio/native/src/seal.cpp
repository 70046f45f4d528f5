#include "kvr_studio/seal.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "kvr_core/error.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"
#include "kvr_core/verify.hpp"
#include "kvr_studio/authoring.hpp"
#include "kvr_studio/storage.hpp"

namespace kvr_studio_lib {

namespace os = kvr_core::os;
namespace text = kvr_core::text;
using kvr_core::fail;
using kvr_core::KvrError;
using kvr_core::Result;
namespace soul = kvr_core::soul;
using kvr_core::refusal;

namespace {

Result<TemporaryDraft> stage_draft(const fs::path& storage, std::string_view markdown) {
  KVR_TRY(harden_private_dir(storage));
  KVR_ASSIGN(const fs::path drafts,
             prepare_private_child_dir(storage, ".studio-drafts", "private Studio draft storage"));
  return write_temporary_draft(drafts, markdown);
}

Result<std::string> read_utf8_file(const fs::path& path) {
  KVR_ASSIGN(std::string bytes, os::read_file(path));
  if (!text::is_valid_utf8(bytes)) {
    return fail(KvrError::io_custom("stream did not contain valid UTF-8"));
  }
  return bytes;
}

// The seal; `answered` is the caller's last step, taken while a refusal still takes the
// package back.
template <typename Answered>
SealOut seal_then(const fs::path& storage, const AuthorDraft& draft, Answered&& answered) {
  // The native side does not trust the page's gate: the draft is authored again here
  // and only the text that authoring accepts is sealed.
  AuthorOut authored = author_in(draft);
  if (!authored.ok) return seal_refusal(std::move(authored.message));

  auto staged = stage_draft(storage, authored.markdown);
  if (!staged) {
    return seal_refusal(refusal("cannot stage draft safely — " + staged.error().text()));
  }
  // Owned here so that the staged file is removed on every path below.
  const TemporaryDraft draft_file = std::move(staged).value();

  auto outcome = kvr_core::init::seal_soul_create_only(draft_file.path(), storage);
  if (!outcome.ok) return seal_refusal(std::move(outcome.message));

  if (!outcome.soul_id) return seal_refusal(refusal("kvr-core returned no soul_id"));
  const std::string& soul_id = *outcome.soul_id;
  if (!soul::is_valid_soul_id(soul_id))
    return seal_refusal(refusal("kvr-core returned an invalid soul_id"));

  // From here a refusal takes back the package this seal just published: a seal is
  // either answered or undone, never refused and kept.
  const auto undone = [&](std::string message) {
    if (auto removed = kvr_core::init::unpublish_package(outcome); !removed) {
      message += "; ROLLBACK INCOMPLETE — " + removed.error().text();
    }
    return seal_refusal(std::move(message));
  };
  // Memory can run out in the checks below or in the caller's last step; the package
  // then goes too.
  try {
    auto verified = kvr_core::verify::soul_verify(soul_id, storage);
    if (!verified.ok) {
      return undone(refusal("newly written package did not verify — " + verified.message));
    }
    if (!outcome.package_dir)
      return seal_refusal(refusal("kvr-core returned no package directory"));

    auto sealed = read_utf8_file(*outcome.package_dir / "soul.md");
    if (!sealed) {
      return undone(refusal("cannot read back sealed soul.md — " + sealed.error().text()));
    }
    if (sealed->size() > MAX_SEALED_READBACK_BYTES) {
      return undone(refusal("sealed soul exceeds Studio's readback bound"));
    }

    const kvr_core::json::Value* receipt_hash = nullptr;
    if (outcome.receipt && outcome.receipt->is_object()) {
      auto it = outcome.receipt->find("receipt_hash");
      if (it != outcome.receipt->end() && it->is_string()) receipt_hash = &*it;
    }
    if (!receipt_hash) return undone(refusal("kvr-core returned no receipt hash"));

    SealOut out;
    out.ok = true;
    out.refused = false;
    out.message = std::move(outcome.message);
    out.soul_id = soul_id;
    out.bedrock_hash = outcome.bedrock_hash;
    out.genesis_sha = outcome.genesis_sha;
    out.receipt_hash = receipt_hash->get<std::string>();
    out.package_dir = text::display_path(*outcome.package_dir);
    out.sealed_markdown = std::move(sealed).value();
    answered(out);
    return out;
  } catch (const std::bad_alloc&) {
    return undone(refusal(OUT_OF_MEMORY));
  }
}

}  // namespace

SealOut seal_in(const fs::path& storage, const AuthorDraft& draft) {
  return seal_then(storage, draft, [](const SealOut&) {});
}

std::string seal_answer_in(const fs::path& storage, const AuthorDraft& draft) {
  std::string answer;
  const SealOut out =
      seal_then(storage, draft, [&](const SealOut& sealed) { answer = record_json(sealed); });
  return out.ok ? answer : record_json(out);
}

}  // namespace kvr_studio_lib
