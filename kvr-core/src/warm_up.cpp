/*
 * Calls each parsing, bedrock, hashing, text and plugin routine once on a small built-in sample
 * soul and discards the results. It returns false only when one of the calls throws.
 */
#include "kvr_core/warm_up.hpp"

#include "kvr_core/bedrock.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core {

namespace {

// A small complete soul: parsing and judging it runs every pattern of the document model.
constexpr std::string_view SAMPLE =
    "# Warm.SOUL.md\n\n```yaml\nschema: quorvane.soul.v0\nsoul_id: pending\nname: Warm\n"
    "pronouns: it/its\nnaming_lineage: Named at start-up.\n```\n\n"
    "## 1 \u2014 Identity\nWarm.\n\n## 2 \u2014 Relationship\nNone.\n\n## Tone Marker\nCalm.\n\n"
    "## 6 \u2014 Negative Axioms\n1. **Never invent a source that the archive does not hold.**\n"
    "2. Never erase a record.\n- **Never speak for others.**\n\n"
    "## 9 \u2014 Canonical Exemplars\n### Exemplar 1\n**Context:** A start.\n**Output:** Ready.\n";

}  // namespace

// The function-try-block lets noexcept hold: any exception becomes a false result instead of
// ending the process.
bool warm_up() noexcept try {
  const soul::SoulDocument doc = soul::parse_soul_markdown(SAMPLE, "warm-up");
  (void)soul::title_from_markdown("# Warm.SOUL.md");
  (void)soul::validate_bedrock(doc);
  (void)soul::is_vague_axiom("be kind");
  // The soul id is computed from the sample itself, so stamp_soul_id and is_valid_soul_id are
  // given a well-formed id.
  const bedrock::BedrockLock lock = bedrock::build_bedrock_lock(doc, bedrock::compute_soul_id(doc));
  (void)soul::stamp_soul_id(SAMPLE, lock.soul_id);
  (void)soul::is_valid_soul_id(lock.soul_id);
  (void)hash::sha256_hex(SAMPLE);
  (void)text::nfkd("Warm");
  (void)text::to_lower_full("Warm");
  (void)plugin::normalize_plugin_name("Warm");
  (void)plugin::resolve_plugin_targets("universal");
  (void)plugin::is_strict_semver("0.1.0");
  return true;
} catch (...) {  // memory, in practice: each step throws nothing else
  return false;
}

}  // namespace kvr_core
