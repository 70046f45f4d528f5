// The single verifier of the plugin format: a plugin folder's manifests, provenance
// record, file digests, skill file and packaged soul must agree with each other and
// with the required hosts. Every reachable check runs; findings accumulate in a fixed
// order. Only reads.
#include "kvr_core/verify.hpp"

#include <sys/stat.h>

#include <optional>
#include <unordered_map>

#include "internal.hpp"
#include "kvr_core/hash.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/parallel.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/regex.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"

namespace kvr_core::plugin {

namespace {

using json::Value;

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The value reached through object members named by keys in turn, e.g. {"adapters",
// "codex", "manifest"}; none when any step is missing or not an object.
const Value* at_path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (auto key : keys) {
    cur = member(*cur, key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// The string's text; "" for a missing value or one that is not a string.
std::string_view text_or_empty(const Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                                        : std::string_view();
}

bool is_text_equal(const Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// JSON equality that keeps number representations apart (1, 1.0 and -1 differ).
bool strictly_equal(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!strictly_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const Value* other = member(b, it.key());
      if (other == nullptr || !strictly_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

using detail::read_utf8_text_at;

// The final name component of the folder as given; empty when there is none (a root,
// a path ending in "..") or when it is not valid UTF-8.
std::string plugin_folder_name(const fs::path& dir) {
  fs::path last;
  for (const auto& part : dir) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  const std::string& name = last.native();
  if (name.empty() || name == ".." || name == "/" || !text::is_valid_utf8(name)) return {};
  return name;
}

using detail::contains;

// Compiled once per process: a verification uses it several times, an export three times.
const regex::Regex& strict_semver() {
  static const regex::Regex RE = regex::Regex::fixed(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  return RE;
}

// `(?m)^name:\s*{name}\s*$` with every meta character of the name escaped.
bool has_skill_name_line(std::string_view skill, std::string_view plugin_name) {
  auto re = regex::Regex::compile("(?m)^name:\\s*" + regex::escape(plugin_name) + "\\s*$");
  return re && re->is_match(skill);
}

struct AdapterManifest {
  std::string_view id;
  std::string_view path;
};
constexpr AdapterManifest ADAPTER_MANIFESTS[] = {
    {"codex", CODEX_MANIFEST_PATH},
    {"claude-code", CLAUDE_MANIFEST_PATH},
    {"cursor", CURSOR_MANIFEST_PATH},
};

// A verification that could not finish (its work ran out of memory).
PluginVerifyResult stopped(const KvrError& error) {
  return failed("plugin verification stopped — " + error.text());
}

// One verification run; findings go into `errors` in check order.
class PluginCheck {
 public:
  PluginCheck(const os::File& dir, const fs::path& shown, const std::vector<std::string>& required)
      : dir_(dir), shown_(shown), required_(required) {}

  PluginVerifyResult run() {
    auto walk = collect_file_hashes_at(dir_, shown_);
    if (!walk) return failed("plugin tree is unsafe or unreadable — " + walk.error().text());
    first_walk_ = std::move(walk).value();
    auto provenance_text = read_utf8_text_at(dir_, PROVENANCE_PATH);
    if (!provenance_text) {
      return failed("KVR provenance is missing or unreadable — " + provenance_text.error().text());
    }
    auto provenance = json::parse(*provenance_text);
    if (!provenance) {
      return failed("KVR provenance is missing or unreadable — " + provenance.error().text());
    }
    prov_ = std::move(provenance).value();
    name_ = plugin_folder_name(shown_);
    // The two heavy reads of later steps, the second walk and the packaged soul's proof,
    // only read and depend on nothing the steps before them decide, so they run beside
    // those steps; each later step takes its result at its place in the order.
    auto ran = parallel::parallel_for(3, [this](std::size_t job) {
      if (job == 0) {
        check_targets();
        check_manifests();
        check_provenance_record();
      } else if (job == 1) {
        read_second_walk();
      } else {
        read_soul_proof();
      }
    });
    if (!ran) return stopped(ran.error());
    if (auto stop = check_files()) return std::move(*stop);
    check_packaged_soul();
    check_skill();
    return summary();
  }

 private:
  const Value* prov(std::string_view key) const { return member(prov_, key); }

  void read_second_walk() {
    if (const Value* files = prov("files"); files != nullptr && files->is_object()) {
      second_walk_ = collect_file_hashes_at(dir_, shown_);
    }
  }

  void read_soul_proof() {
    const std::string_view id = text_or_empty(prov("soul_id"));
    if (soul::is_valid_soul_id(id)) soul_proof_ = verify::verify_opened(id, open_packaged_soul(id));
  }

  void finding(std::string text) { errors_.push_back(std::move(text)); }

  // Whether anything (a dangling link too) stands at `relative`, reached with no link
  // followed on the way.
  bool exists_beneath(const fs::path& relative) const {
    auto folder = detail::open_dir_beneath(dir_, relative.parent_path());
    return folder && os::lstat_at(*folder, relative.filename());
  }

  // The packaged soul's folder and files, reached with no link followed on the way; a
  // folder on the way that cannot be entered holds no package.
  verify::PackageFiles open_packaged_soul(std::string_view id) const {
    const fs::path souls = "assets/kvr/souls";
    const fs::path shown = shown_ / souls / std::string(id);
    auto folder = detail::open_dir_beneath(dir_, souls);
    if (folder) return verify::open_package_at(*folder, std::string(id), shown);
    verify::PackageFiles none;
    none.folder = shown;
    for (auto* entry : {&none.soul_md, &none.lock, &none.ledger}) entry->error = folder.error();
    return none;
  }

  void check_targets() {
    if (const Value* list = prov("targets"); list != nullptr && list->is_array()) {
      for (const auto& entry : *list) {
        if (entry.is_string()) recorded_.push_back(entry.get<std::string>());
      }
    }
    for (const auto& t : recorded_) {
      if (!contains(target_set_, t)) target_set_.push_back(t);
    }
    if (recorded_.empty()) finding("provenance targets are missing");
    if (target_set_.size() < recorded_.size()) finding("provenance targets contain duplicates");
    std::vector<std::string> canonical;
    for (auto host : HOST_IDS) {
      if (contains(target_set_, host)) canonical.emplace_back(host);
    }
    if (recorded_ != canonical) finding("provenance targets are not in canonical order");
    for (const auto& t : recorded_) {
      if (!is_host_id(t)) finding("unsupported provenance target: " + t);
    }
    if (!is_text_equal(prov("target"), target_mode(recorded_))) {
      finding("provenance target mode does not match its targets");
    }
    for (const auto& r : required_) {
      if (!contains(target_set_, r)) finding("required adapter is missing: " + r);
    }
    const detail::ManifestNeeds needs = detail::manifest_needs(target_set_);
    codex_expected_ = needs.codex;
    claude_expected_ = needs.claude;
    cursor_expected_ = needs.cursor;
  }

  bool manifest_expected(std::string_view id) const {
    if (id == "codex") return codex_expected_;
    if (id == "claude-code") return claude_expected_;
    return cursor_expected_;
  }

  void check_manifests() {
    for (const auto& adapter : ADAPTER_MANIFESTS) {
      const fs::path path(adapter.path);
      if (manifest_expected(adapter.id)) {
        auto text = read_utf8_text_at(dir_, path);
        auto value = text ? json::parse(*text) : Result<Value>(text.error());
        if (value) {
          kept_.emplace_back(adapter.id, std::move(value).value());
        } else {
          finding(std::string(adapter.id) + " manifest is missing or unreadable");
        }
      } else if (exists_beneath(path)) {
        finding("undeclared adapter manifest: " + std::string(adapter.path));
      }
    }
    if (!is_text_equal(prov("plugin_name"), name_)) {
      finding("provenance name does not match plugin folder");
    }
    const std::string_view version = text_or_empty(prov("plugin_version"));
    if (!is_strict_semver(version)) finding("provenance plugin version is not strict semver");

    // Kept manifests in table order, so that findings are the same on every run.
    for (const auto& [id, manifest] : kept_) {
      const std::string who(id);
      if (!is_text_equal(member(manifest, "name"), name_)) {
        finding(who + " manifest name does not match plugin folder");
      }
      const std::string_view manifest_version = text_or_empty(member(manifest, "version"));
      if (!is_strict_semver(manifest_version))
        finding(who + " manifest version is not strict semver");
      if (manifest_version != version) finding(who + " manifest version does not match provenance");
      const Value* description = member(manifest, "description");
      if (description == nullptr || !description->is_string() ||
          text::trim(text::to_valid_utf8_lossy(description->get_ref<const std::string&>()))
              .empty()) {
        finding(who + " manifest description is required");
      }
      if (!is_text_equal(member(manifest, "skills"), "./skills/")) {
        finding(who + " manifest skills path must be ./skills/");
      }
    }
  }

  void check_provenance_record() {
    if (!is_text_equal(prov("schema"), PROVENANCE_SCHEMA)) finding("unsupported provenance schema");
    if (codex_expected_ &&
        !is_text_equal(at_path(prov_, {"adapters", "codex", "manifest"}), CODEX_MANIFEST_PATH)) {
      finding("Codex adapter provenance is missing or inconsistent");
    }
    if (claude_expected_ && !is_text_equal(at_path(prov_, {"adapters", "claude-code", "manifest"}),
                                           CLAUDE_MANIFEST_PATH)) {
      finding("Claude Code adapter provenance is missing or inconsistent");
    }
    const bool vscode = contains(target_set_, "vscode");
    if (vscode && !is_text_equal(at_path(prov_, {"adapters", "vscode", "uses"}), "claude-code")) {
      finding("VS Code adapter must declare the Claude Code compatibility manifest");
    }
    if (cursor_expected_ &&
        !is_text_equal(at_path(prov_, {"adapters", "cursor", "manifest"}), CURSOR_MANIFEST_PATH)) {
      finding("Cursor adapter provenance is missing or inconsistent");
    }
    if (const Value* adapters = prov("adapters"); adapters != nullptr && adapters->is_object()) {
      for (auto it = adapters->begin(); it != adapters->end(); ++it) {
        const std::string& key = it.key();
        const bool declared = (key == "codex" && codex_expected_) ||
                              (key == "claude-code" && claude_expected_) ||
                              (key == "vscode" && vscode) || (key == "cursor" && cursor_expected_);
        if (!declared) finding("undeclared provenance adapter: " + key);
      }
    }
  }

  // Compares the provenance's file map with the tree as walked now (the second walk;
  // the first, at the start, only proved the tree safe). A tree that can no longer be
  // walked is an early stop, returned; every other difference is a finding.
  std::optional<PluginVerifyResult> check_files() {
    const Value* files = prov("files");
    if (files == nullptr || !files->is_object()) {
      finding("provenance file hash map is missing");
      return std::nullopt;
    }
    Result<FileHashMap>& walked = *second_walk_;
    if (!walked) return failed("plugin tree changed or became unsafe — " + walked.error().text());
    walked->erase(std::string(PROVENANCE_PATH));

    std::unordered_map<std::string_view, const Value*> recorded;
    recorded.reserve(files->size());
    for (auto it = files->begin(); it != files->end(); ++it)
      recorded.emplace(it.key(), &it.value());

    for (const auto& [path, digest] : *walked) {
      if (!recorded.count(path)) finding("untracked plugin file: " + path);
    }
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (!walked->count(it.key())) finding("provenance file missing: " + it.key());
    }
    for (auto it = files->begin(); it != files->end(); ++it) {
      auto found = walked->find(it.key());
      if (found != walked->end() && found->second != text_or_empty(&it.value())) {
        finding("provenance hash mismatch: " + it.key());
      }
    }
    if (hash::hash_payload(*files) != text_or_empty(prov("bundle_hash"))) {
      finding("provenance bundle hash mismatch");
    }
    Value core = Value::object();
    for (auto it = files->begin(); it != files->end(); ++it) {
      if (!is_adapter_path(it.key())) json::push_entry(core, it.key(), it.value());
    }
    if (hash::hash_payload(core) != text_or_empty(prov("core_hash"))) {
      finding("provenance core hash mismatch");
    }
    return std::nullopt;
  }

  void check_packaged_soul() {
    soul_id_ = text_or_empty(prov("soul_id"));
    if (!soul::is_valid_soul_id(soul_id_)) {
      finding("provenance soul_id is invalid");
      return;
    }
    const verify::VerifyResult& proof = *soul_proof_;
    if (!proof.ok) {
      finding("packaged soul proof failed: " + proof.message);
    } else {
      if (!proof.bedrock_hash || !is_text_equal(prov("bedrock_hash"), *proof.bedrock_hash)) {
        finding("packaged bedrock hash does not match provenance");
      }
      auto text_or_null = [](const std::optional<std::string>& s) {
        return s ? Value(*s) : Value(nullptr);
      };
      const std::pair<std::string_view, Value> expected[] = {
          {"chain_count", Value(proof.chain_count)},
          {"genesis_sha", text_or_null(proof.genesis_sha)},
          {"seal_sha", text_or_null(proof.seal_sha)},
          {"seal_kind", text_or_null(proof.seal_kind)},
          {"seal_version", proof.seal_version ? Value(*proof.seal_version) : Value(nullptr)},
      };
      for (const auto& [key, value] : expected) {
        const Value* recorded = at_path(prov_, {"seal", key});
        if (recorded == nullptr || !strictly_equal(*recorded, value)) {
          finding("packaged soul " + std::string(key) + " does not match provenance");
        }
      }
    }
    // The digest the walk took through its own descriptor, never a second read by path:
    // the latest walk's, as the file map check uses.
    const FileHashMap& digests =
        second_walk_ && second_walk_->has_value() ? **second_walk_ : first_walk_;
    if (auto it = digests.find(packaged_soul_path(soul_id_)); it != digests.end()) {
      if (it->second != text_or_empty(prov("source_soul_sha256"))) {
        finding("packaged soul bytes do not match source_soul_sha256");
      }
    }
  }

  void check_skill() {
    auto skill = read_utf8_text_at(dir_, fs::path("skills") / name_ / "SKILL.md");
    if (!skill || skill->empty()) {
      finding("SKILL.md is missing");
      return;
    }
    if (!has_skill_name_line(*skill, name_)) {
      finding("skill frontmatter name does not match plugin folder");
    }
    if (skill->find("../../" + packaged_soul_path(soul_id_)) == std::string::npos) {
      finding("skill does not reference the packaged sealed soul");
    }
  }

  PluginVerifyResult summary() {
    PluginVerifyResult r;
    r.ok = errors_.empty();
    r.verdict = r.ok ? "VERIFIED" : "FAILED";
    if (r.ok) {
      r.message =
          "VERIFIED — " + name_ + " plugin structure, hashes, and KVR soul proof are intact";
    } else {
      r.message = "FAILED — ";
      for (std::size_t i = 0; i < errors_.size(); ++i) {
        if (i > 0) r.message += "; ";
        r.message += errors_[i];
      }
    }
    r.errors = std::move(errors_);
    if (const Value* id = prov("soul_id");
        id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      r.soul_id = id->get<std::string>();
    }
    r.plugin_name = name_;
    if (const Value* bundle = prov("bundle_hash"); bundle != nullptr && bundle->is_string()) {
      r.bundle_hash = bundle->get<std::string>();
    }
    r.targets = std::move(recorded_);
    return r;
  }

  const os::File& dir_;
  const fs::path& shown_;
  const std::vector<std::string>& required_;
  Value prov_;
  std::string name_;
  std::vector<std::string> errors_;
  std::vector<std::string> recorded_;
  std::vector<std::string> target_set_;
  bool codex_expected_ = false;
  bool claude_expected_ = false;
  bool cursor_expected_ = false;
  std::vector<std::pair<std::string_view, Value>> kept_;
  std::string soul_id_;
  FileHashMap first_walk_;
  std::optional<Result<FileHashMap>> second_walk_;
  std::optional<verify::VerifyResult> soul_proof_;
};

}  // namespace

bool is_strict_semver(std::string_view version) { return strict_semver().is_match(version); }

PluginVerifyResult failed(std::string finding) {
  PluginVerifyResult r;
  r.verdict = "FAILED";
  r.message = "FAILED — " + finding;
  r.errors.push_back(std::move(finding));
  r.ok = false;
  return r;
}

PluginVerifyResult verify_plugin_at(const os::File& plugin_dir, const fs::path& shown,
                                    const std::vector<std::string>& required_targets) {
  // Memory exhaustion on this thread, as in the jobs, is a refusal.
  PluginVerifyResult out;
  auto ran =
      parallel::guarded([&] { out = PluginCheck(plugin_dir, shown, required_targets).run(); });
  if (!ran) return stopped(ran.error());
  return out;
}

PluginVerifyResult verify_plugin(const fs::path& plugin_dir,
                                 const std::vector<std::string>& required_targets) {
  auto opened = open_plugin_root(plugin_dir);
  if (!opened) return failed("plugin tree is unsafe or unreadable — " + opened.error().text());
  return verify_plugin_at(*opened, plugin_dir, required_targets);
}

}  // namespace kvr_core::plugin
