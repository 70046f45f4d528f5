// A package's receipt is trusted only when it names the seal that verification just
// confirmed and carries its own correct hash.
#include "kvr_core/plugin/receipt.hpp"

#include "internal.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/json.hpp"
#include "kvr_core/os.hpp"

namespace kvr_core::plugin {

namespace {

using json::Value;

// Yields the member's text only when the key exists and holds a string; a number, null or object
// under the key counts as absent, so it can never equal an expected string.
std::optional<std::string> text_member(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing key becomes JSON null instead of being skipped, so the object hashed below always has
// all four keys, whatever the receipt leaves out.
Value member_or_null(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? Value(nullptr) : *it;
}

}  // namespace

Result<std::optional<std::string>> verified_source_receipt_hash(
    const std::filesystem::path& package_dir, std::string_view soul_id,
    const verify::VerifyResult& verification) {
  const auto receipt_path = package_dir / "receipt.json";
  // A package without a receipt file is not an error: the result simply holds no hash, and only a
  // receipt that is present gets checked.
  if (!os::stat(receipt_path)) return std::optional<std::string>();

  auto bytes = detail::read_utf8_text(receipt_path);
  if (!bytes)
    return fail(KvrError::message("source receipt is unreadable — " + bytes.error().text()));

  auto parsed = json::parse(*bytes);
  if (!parsed)
    return fail(KvrError::message("source receipt is malformed — " + parsed.error().text()));
  const Value& receipt = *parsed;
  if (!receipt.is_object()) return fail(KvrError::message("source receipt must contain an object"));

  // These are optional comparisons. An absent or non-string member is nullopt, so it matches only
  // where the verification result also lacks that value.
  const bool same_seal = text_member(receipt, "soul_id") == std::optional<std::string>(soul_id) &&
                         text_member(receipt, "genesis_sha") == verification.genesis_sha &&
                         text_member(receipt, "bedrock_hash") == verification.bedrock_hash;
  if (!same_seal)
    return fail(KvrError::message("source receipt does not match the verified soul seal"));

  // The expected hash covers exactly these four keys in this order. Any other member, receipt_hash
  // included, can change without changing the expected value.
  Value covered = Value::object();
  for (std::string_view key : {"command", "soul_id", "bedrock_hash", "genesis_sha"}) {
    json::push_entry(covered, std::string(key), member_or_null(receipt, key));
  }
  const std::string expected = hash::hash_payload(covered);

  const auto recorded = text_member(receipt, "receipt_hash");
  if (!recorded) return fail(KvrError::message("source receipt hash is missing"));
  if (*recorded != expected) return fail(KvrError::message("source receipt hash is invalid"));
  // At this point the recorded hash equals the recomputed one, so it is returned as the trusted
  // receipt hash.
  return std::optional<std::string>(*recorded);
}

}  // namespace kvr_core::plugin
