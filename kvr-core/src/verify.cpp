#include "kvr_core/verify.hpp"

#include "kvr_core/bedrock.hpp"
#include "kvr_core/init.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::verify {

namespace {

constexpr const char* SECTION_KEYS[] = {"1", "2", "6", "9"};

const json::Value* member(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(&object, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(&object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Equality of kind and content; numbers must share their representation (1 is not
// 1.0); object entries match regardless of order.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(*it, *other)) return false;
      }
      return true;
    }
    case json::Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;  // same type here, so no cross-representation number equality
  }
}

std::string seq_text(const ledger::LedgerEvent& event) { return std::to_string(event.seq); }

json::Value lock_sections_value(const bedrock::BedrockLock& lock) {
  json::Value sections = json::Value::object();
  for (const auto& [key, hash] : lock.sections) json::push_entry(sections, key, hash);
  return sections;
}

}  // namespace

VerifyResult verdict_simple(std::string_view verdict, std::string message) {
  VerifyResult out;
  out.verdict = std::string(verdict);
  out.issues.push_back(message);
  out.message = std::move(message);
  return out;
}

bool same_sections(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) return false;
  for (const char* key : SECTION_KEYS) {
    const json::Value* ea = member(a, key);
    const json::Value* eb = member(b, key);
    if (ea == nullptr && eb == nullptr) continue;
    if (ea == nullptr || eb == nullptr) return false;
    if (!same_json(*ea, *eb)) return false;
  }
  return true;
}

LockAnchor verify_lock_anchor(std::span<const ledger::LedgerEvent> events,
                              const bedrock::BedrockLock& lock, std::string_view soul_id) {
  LockAnchor out;
  bool repeated_genesis = false;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].kind == "SOUL_INITIALIZED") repeated_genesis = true;
  }
  if (events.empty()) {
    out.findings.push_back("CHAIN: SOUL_INITIALIZED genesis event missing");
    return out;
  }
  const ledger::LedgerEvent& genesis = events.front();
  out.genesis = &genesis;
  if (genesis.seq != 1 || genesis.parent_sha || genesis.kind != "SOUL_INITIALIZED") {
    out.findings.push_back("CHAIN: first event is not a valid SOUL_INITIALIZED genesis");
    return out;
  }
  if (repeated_genesis) {
    out.findings.push_back("CHAIN: multiple SOUL_INITIALIZED genesis events are not allowed");
  }

  const json::Value& gp = genesis.payload;
  if (string_member(gp, "soul_id") != soul_id) {
    out.findings.push_back("TAMPER: SOUL_INITIALIZED genesis soul_id mismatch");
  }
  if (string_member(gp, "schema") != bedrock::SOUL_SCHEMA) {
    out.findings.push_back("TAMPER: SOUL_INITIALIZED genesis schema mismatch");
  }
  if (unsigned_member(gp, "version") != std::uint64_t{1}) {
    out.findings.push_back("TAMPER: SOUL_INITIALIZED genesis version must be 1");
  }

  std::uint64_t version = unsigned_member(gp, "version").value_or(0);
  std::string bedrock_hash = string_member(gp, "bedrock_hash").value_or("");
  const json::Value* sections = member(&gp, "sections");
  std::optional<std::string> genesis_identity = string_member(gp, "identity_hash");
  const ledger::LedgerEvent* anchor = &genesis;
  std::optional<std::string> anchor_prior;

  for (std::size_t i = 1; i < events.size(); ++i) {
    const ledger::LedgerEvent& event = events[i];
    if (event.kind != "SOUL_AMENDED") continue;
    const json::Value& p = event.payload;
    if (string_member(p, "soul_id") != soul_id) {
      out.findings.push_back("TAMPER: SOUL_AMENDED event " + seq_text(event) + " soul_id mismatch");
    }
    const std::uint64_t next_version = unsigned_member(p, "version").value_or(0);
    if (next_version != version + 1) {
      out.findings.push_back("CHAIN: SOUL_AMENDED event " + seq_text(event) +
                             " version is not contiguous");
    }
    version = next_version;
    std::string prior = string_member(p, "prior_bedrock_hash").value_or("");
    if (prior != bedrock_hash) {
      out.findings.push_back("CHAIN: SOUL_AMENDED event " + seq_text(event) +
                             " prior_bedrock_hash mismatch");
    }
    const json::Value* section_hashes = member(&p, "section_hashes");
    if (!same_sections(member(section_hashes, "prior"), sections)) {
      out.findings.push_back("CHAIN: SOUL_AMENDED event " + seq_text(event) +
                             " prior section hashes mismatch");
    }
    bedrock_hash = string_member(p, "bedrock_hash").value_or("");
    sections = member(section_hashes, "current");
    anchor_prior = std::move(prior);
    genesis_identity.reset();
    anchor = &event;
  }
  out.anchor = anchor;

  if (lock.version != version) {
    out.findings.push_back("TAMPER: bedrock lock version is not covered by the sealing chain");
  }
  if (lock.bedrock_hash != bedrock_hash) {
    out.findings.push_back("TAMPER: bedrock lock hash does not match its sealed chain event");
  }
  const json::Value locked_sections = lock_sections_value(lock);
  if (!same_sections(&locked_sections, sections)) {
    out.findings.push_back("TAMPER: bedrock lock section hashes do not match its sealed chain event");
  }
  if (version == 1) {
    if (genesis_identity != lock.identity_hash) {
      out.findings.push_back(
          "TAMPER: bedrock lock identity hash does not match SOUL_INITIALIZED genesis");
    }
  } else if (version >= 2) {
    if (lock.prior_bedrock_hash != anchor_prior) {
      out.findings.push_back("TAMPER: bedrock lock prior hash does not match SOUL_AMENDED event");
    }
  }
  return out;
}

VerifyResult soul_verify(std::string_view soul_id, const std::optional<fs::path>& storage_root) {
  if (!soul::is_valid_soul_id(soul_id)) {
    return verdict_simple("FAILED", "invalid soul_id — expected soul_[0-9a-f]{12}");
  }
  const fs::path package = init::soul_package_dir(soul_id, storage_root);
  const fs::path soul_path = package / "soul.md";
  const fs::path lock_path = package / "bedrock.lock.json";
  const fs::path ledger_path = package / "ledger.jsonl";

  if (!os::stat(soul_path)) {
    return verdict_simple("MISSING", "soul package not found: " + text::display_path(package));
  }
  if (!os::stat(lock_path)) return verdict_simple("MISSING", "bedrock.lock.json not found");

  auto doc = soul::read_soul_file(soul_path);
  if (!doc) return verdict_simple("FAILED", "TAMPER: soul.md is unreadable — " + doc.error().text());

  const std::string lock_unreadable = "TAMPER: bedrock.lock.json is unreadable — ";
  auto lock_text = os::read_file(lock_path);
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
  if (recomputed.bedrock_hash != lock->bedrock_hash) issues.push_back("TAMPER: bedrock_hash mismatch");
  for (const char* key : SECTION_KEYS) {
    auto mine = recomputed.sections.find(key);
    auto locked = lock->sections.find(key);
    if (mine == recomputed.sections.end()) continue;
    if (locked == lock->sections.end() || locked->second != mine->second) {
      issues.push_back(std::string("TAMPER: bedrock section §") + key + " hash mismatch");
    }
  }
  if (doc->soul_id) {
    std::string_view claimed = *doc->soul_id;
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
  if ((doc->schema && *doc->schema != bedrock::SOUL_SCHEMA) || lock->schema != bedrock::SOUL_SCHEMA) {
    issues.push_back("TAMPER: soul schema does not match " + std::string(bedrock::SOUL_SCHEMA));
  }
  if (recomputed.identity_hash != lock->identity_hash) {
    issues.push_back("TAMPER: identity_frontmatter hash mismatch");
  }

  if (!os::stat(ledger_path)) {
    issues.push_back("CHAIN: ledger.jsonl missing");
  } else if (auto events = ledger::load_ledger(ledger_path); !events) {
    issues.push_back("CHAIN: ledger unreadable — " + events.error().text());
  } else {
    const ledger::LedgerVerify chain = ledger::verify_events(*events);
    out.chain_ok = chain.ok;
    out.chain_count = chain.count;
    if (!chain.ok) {
      issues.push_back("CHAIN: " + chain.error.value_or(""));
    } else {
      LockAnchor anchor = verify_lock_anchor(*events, *lock, soul_id);
      for (std::string& finding : anchor.findings) issues.push_back(std::move(finding));
      if (anchor.genesis != nullptr) out.genesis_sha = anchor.genesis->sha;
      if (anchor.anchor != nullptr) {
        out.seal_sha = anchor.anchor->sha;
        out.seal_kind = anchor.anchor->kind;
        out.seal_version = unsigned_member(anchor.anchor->payload, "version");
      }
    }
  }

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

}  // namespace kvr_core::verify
