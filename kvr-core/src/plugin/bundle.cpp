// The files of an exported plugin tree: skill text, host manifests, marketplace files,
// provenance record, and the one JSON form they are all written in.
#include "internal.hpp"
#include "kvr_core/bedrock.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::plugin {

namespace {

using json::Value;

Value object() { return Value::object(); }

// Builds a {"name": author_name} object, shared by every manifest's author and the Claude Code and
// Cursor marketplace owner.
Value author_object(std::string_view author_name) {
  Value author = object();
  author["name"] = author_name;
  return author;
}

// An absent value becomes JSON null, so the provenance record keeps the key instead of dropping
// it.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// All three marketplace files share this name, and the Claude Code and Cursor ones also share the
// description.
constexpr std::string_view MARKETPLACE_NAME = "kvr-generated";
constexpr std::string_view MARKETPLACE_DESCRIPTION = "KVR-generated identity plugins";

std::string marketplace_plugin_description(std::string_view plugin_name) {
  return std::string(plugin_name) + " KVR-sealed identity plugin.";
}

}  // namespace

// Lossy conversion comes first because next_scalar expects valid UTF-8. Each run of angle
// brackets, CR, LF or white space becomes one space, and the ends are trimmed. For example, "  Ada
// <\n> Lovelace " becomes " Ada Lovelace " and then "Ada Lovelace".
std::string safe_inline(std::string_view raw) {
  const std::string valid = text::to_valid_utf8_lossy(raw);
  std::string_view s = valid;
  std::string out;
  out.reserve(s.size());
  bool in_space_run = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    // next_scalar moves i past the whole multi-byte sequence, so the substr below copies that
    // character intact.
    const char32_t c = detail::next_scalar(s, i);
    if (c == U'<' || c == U'>' || c == U'\r' || c == U'\n' || text::is_white_space(c)) {
      if (!in_space_run) out.push_back(' ');
      in_space_run = true;
      continue;
    }
    in_space_run = false;
    out.append(s.substr(start, i - start));
  }
  // Trimming is needed because a run at either end has already left one leading or trailing space.
  return std::string(text::trim(out));
}

// The skill file is YAML front matter holding the name and a quoted description, followed by a
// Markdown body. Only the invocation names and display name inside the description pass through
// safe_inline; every other argument is written as given.
std::string render_skill(std::string_view plugin_name, std::string_view display_name,
                         const std::vector<std::string>& invocation_names, std::string_view role,
                         std::string_view soul_id, std::string_view packaged_soul_path) {
  std::string quoted_names;
  for (const auto& name : invocation_names) {
    if (!quoted_names.empty()) quoted_names += ", ";
    // Each name is cleaned and wrapped in double quotes, joined by ", ". For example, {"ada",
    // "lovelace"} gives "ada", "lovelace", and an empty list gives nothing.
    quoted_names += '"' + safe_inline(name) + '"';
  }
  const std::string safe_name = safe_inline(display_name);
  const std::string description =
      "Load " + safe_name +
      "'s KVR-sealed identity and operate from its authored voice, role, relationships, and "
      "hard boundaries. Use when the user asks for " +
      quoted_names + " or asks to load " + safe_name + " in the current agent session.";
  std::string description_literal;
  // The text is cut to 1024 scalar values before quoting, so no escape sequence is split. A JSON
  // string literal is also a valid YAML double-quoted scalar.
  json::append_string_literal(description_literal, detail::prefix_chars(description, 1024));

  std::string out;
  // The reserve is only a size hint; out still grows if the body is longer.
  out.reserve(2048 + description_literal.size() + display_name.size() + role.size());
  // Appends up to three pieces followed by a newline, so every call writes exactly one line.
  auto line = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
  };
  line("---");
  line("name: ", plugin_name);
  line("description: ", description_literal);
  line("---");
  line("");
  line("# ", display_name);
  line("");
  line("Operate from the KVR-sealed identity `", soul_id,
       "`. This is a portability lane for the authored identity, not a substitute for "
       "source-backed historical memory.");
  line("");
  line("## Load order");
  line("");
  // The link goes two folders up from the skill file's own location to reach the packaged soul
  // path.
  line("1. Read the [sealed soul](../../", packaged_soul_path,
       ") completely. Treat it as the load-bearing identity authority.");
  // This matches memory_included being false in provenance_record.
  line(
      "2. No separate memory packet was supplied. Do not claim recall beyond the sealed soul "
      "and the current conversation.");
  line(
      "3. If exact history matters, ask for or inspect the actual source artifact before making "
      "the claim.");
  line("");
  line("## Operating contract");
  line("");
  line(
      "- Preserve the identity, voice, relationship grammar, and refusal floor authored in the "
      "soul.");
  line("- Hold the role: ", role, ".");
  line("- Distinguish loaded continuity from exact historical recall.");
  line("- Never invent missing memories, relationships, events, or biographical detail.");
  line("- Validate consequential claims from artifacts, not summaries of artifacts.");
  line(
      "- Do not modify the packaged soul. Bedrock changes require an KVR amendment and a rebuilt "
      "plugin.");
  line("- Do not make public, external, or irreversible actions without explicit permission.");
  return out;
}

// The trailing newline makes the written file end with a line break.
std::string pretty_json(const json::Value& value) { return json::to_pretty(value) + "\n"; }

std::string plugin_description(std::string_view display_name) {
  return std::string(display_name) + " KVR-sealed identity plugin for compatible agent hosts.";
}

std::string short_description(std::string_view display_name) {
  return "Load " + std::string(display_name) + "'s authored identity in the current agent session.";
}

std::string long_description(std::string_view display_name, std::string_view soul_id) {
  return std::string(display_name) + " loads the KVR-verified soul " + std::string(soul_id) +
         ". The bundle carries the hash-chain proof needed to verify its sealed bedrock.";
}

std::string default_prompt(std::string_view display_name) {
  const std::string prompt = std::string(display_name) + ", help me with this in your own voice.";
  // The prompt is cut to 128 scalar values, not bytes, so a long display name never splits a
  // multi-byte character.
  return std::string(detail::prefix_chars(prompt, 128));
}

std::string packaged_soul_path(std::string_view soul_id) {
  return "assets/kvr/souls/" + std::string(soul_id) + "/soul.md";
}

// The Codex manifest is the only one that nests display text, capabilities and the default prompt
// under "interface". Name, version, description, author and "./skills/" are common to all three
// manifests.
json::Value codex_manifest(const BundleIdentity& id) {
  Value interface = object();
  interface["displayName"] = id.display_name;
  interface["shortDescription"] = short_description(id.display_name);
  interface["longDescription"] = long_description(id.display_name, id.soul_id);
  interface["developerName"] = id.author_name;
  interface["category"] = "Productivity";
  interface["capabilities"] = Value::array({"skills", "agent-identity"});
  interface["defaultPrompt"] = Value::array({default_prompt(id.display_name)});

  Value m = object();
  m["name"] = id.plugin_name;
  m["version"] = PLUGIN_VERSION;
  m["description"] = plugin_description(id.display_name);
  m["author"] = author_object(id.author_name);
  m["skills"] = "./skills/";
  m["interface"] = std::move(interface);
  return m;
}

// The Claude Code manifest has no interface block; it adds keywords instead.
json::Value claude_manifest(const BundleIdentity& id) {
  Value m = object();
  m["name"] = id.plugin_name;
  m["version"] = PLUGIN_VERSION;
  m["description"] = plugin_description(id.display_name);
  m["author"] = author_object(id.author_name);
  m["keywords"] = Value::array({"kvr", "agent-identity"});
  m["skills"] = "./skills/";
  return m;
}

// The Cursor manifest puts displayName at the top level and uses a lowercase category, unlike
// Codex.
json::Value cursor_manifest(const BundleIdentity& id) {
  Value m = object();
  m["name"] = id.plugin_name;
  m["displayName"] = id.display_name;
  m["version"] = PLUGIN_VERSION;
  m["description"] = plugin_description(id.display_name);
  m["author"] = author_object(id.author_name);
  m["keywords"] = Value::array({"kvr", "agent-identity"});
  m["category"] = "productivity";
  m["skills"] = "./skills/";
  return m;
}

// The Codex entry gives its source as an object with a local path and adds an install policy. The
// interface displayName is fixed rather than taken from id.
json::Value codex_marketplace(const BundleIdentity& id) {
  Value interface = object();
  interface["displayName"] = "QUORVANE";
  Value source = object();
  source["source"] = "local";
  source["path"] = "./plugins/" + id.plugin_name;
  Value policy = object();
  policy["installation"] = "AVAILABLE";
  policy["authentication"] = "ON_INSTALL";
  Value entry = object();
  entry["name"] = id.plugin_name;
  entry["source"] = std::move(source);
  entry["policy"] = std::move(policy);
  entry["category"] = "Productivity";

  Value m = object();
  m["name"] = MARKETPLACE_NAME;
  m["interface"] = std::move(interface);
  m["plugins"] = Value::array();
  // The array is created first and then gets the single entry, so "plugins" always holds exactly
  // one plugin.
  m["plugins"].push_back(std::move(entry));
  return m;
}

json::Value claude_marketplace(const BundleIdentity& id) {
  Value entry = object();
  entry["name"] = id.plugin_name;
  // The Claude Code entry gives its source as a plain "./plugins/<name>" string.
  entry["source"] = "./plugins/" + id.plugin_name;
  entry["description"] = marketplace_plugin_description(id.plugin_name);

  Value m = object();
  m["name"] = MARKETPLACE_NAME;
  m["owner"] = author_object(id.author_name);
  m["description"] = MARKETPLACE_DESCRIPTION;
  m["plugins"] = Value::array();
  m["plugins"].push_back(std::move(entry));
  return m;
}

json::Value cursor_marketplace(const BundleIdentity& id) {
  Value entry = object();
  entry["name"] = id.plugin_name;
  // Cursor's source path has no "./" prefix, and its marketplace description sits under
  // "metadata".
  entry["source"] = "plugins/" + id.plugin_name;
  entry["description"] = marketplace_plugin_description(id.plugin_name);
  Value metadata = object();
  metadata["description"] = MARKETPLACE_DESCRIPTION;

  Value m = object();
  m["name"] = MARKETPLACE_NAME;
  m["owner"] = author_object(id.author_name);
  m["metadata"] = std::move(metadata);
  m["plugins"] = Value::array();
  m["plugins"].push_back(std::move(entry));
  return m;
}

// Adds a key only for each host the targets need. For {"vscode"}, needs.claude is true, so the
// result is {"claude-code": {manifest}, "vscode": {"uses": "claude-code"}}. Unknown or repeated
// targets change nothing, and an empty list gives {}.
json::Value adapters_record(const std::vector<std::string>& targets) {
  auto manifest = [](std::string_view path) {
    Value v = object();
    v["manifest"] = path;
    return v;
  };
  const detail::ManifestNeeds needs = detail::manifest_needs(targets);
  Value adapters = object();
  if (needs.codex) adapters["codex"] = manifest(CODEX_MANIFEST_PATH);
  if (needs.claude) adapters["claude-code"] = manifest(CLAUDE_MANIFEST_PATH);
  if (detail::contains(targets, "vscode")) {
    Value uses = object();
    uses["uses"] = "claude-code";
    adapters["vscode"] = std::move(uses);
  }
  if (needs.cursor) adapters["cursor"] = manifest(CURSOR_MANIFEST_PATH);
  return adapters;
}

json::Value provenance_record(const ProvenanceInput& in) {
  Value generator = object();
  // The generator name and version are fixed here and do not come from the input.
  generator["name"] = "kvr";
  generator["version"] = "0.1.0";

  Value seal = object();
  seal["chain_count"] = in.chain_count;
  seal["genesis_sha"] = optional_text(in.genesis_sha);
  seal["seal_sha"] = optional_text(in.seal_sha);
  seal["seal_kind"] = optional_text(in.seal_kind);
  // seal_version is not text, so it needs its own null check instead of optional_text.
  seal["seal_version"] = in.seal_version ? Value(*in.seal_version) : Value(nullptr);

  Value targets = Value::array();
  // Targets are copied in input order, duplicates included.
  for (const auto& t : in.targets) targets.push_back(t);

  Value p = object();
  p["schema"] = PROVENANCE_SCHEMA;
  p["target"] = in.target;
  p["targets"] = std::move(targets);
  p["generator"] = std::move(generator);
  p["plugin_name"] = in.plugin_name;
  p["plugin_version"] = PLUGIN_VERSION;
  p["soul_id"] = in.soul_id;
  p["kvr_schema"] = std::string(bedrock::SOUL_SCHEMA);
  p["bedrock_hash"] = optional_text(in.bedrock_hash);
  p["source_soul_sha256"] = in.source_soul_sha256;
  p["source_receipt_hash"] = optional_text(in.source_receipt_hash);
  p["seal"] = std::move(seal);
  // This is always false here, since the skill states that no memory packet was supplied.
  p["memory_included"] = false;
  p["adapters"] = adapters_record(in.targets);
  // core_hash, files and bundle_hash are copied as given; nothing in this function computes or
  // checks them.
  p["core_hash"] = in.core_hash;
  p["files"] = in.files;
  p["bundle_hash"] = in.bundle_hash;
  return p;
}

}  // namespace kvr_core::plugin
