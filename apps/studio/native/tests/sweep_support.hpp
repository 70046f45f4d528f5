// Helpers of the fault-sweep and load tests: a scratch folder, commands through the real
// handler, a complete draft, and a snapshot of a folder tree (type, mode, content digest,
// link target of every entry) to compare disk states exactly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "kvr_core/hash.hpp"
#include "kvr_core/json.hpp"
#include "kvr_studio/commands.hpp"
#include "kvr_studio/scripted_host.hpp"
#include "testutil.hpp"

namespace sweep {

namespace fs = std::filesystem;
namespace json = kvr_core::json;

class ScratchDir : public kvr_test::ScratchDir {
 public:
  // in_memory: on tmpfs when there is one. Sweeps run an operation hundreds of times and
  // judge what is on disk, not what a flush costs.
  explicit ScratchDir(std::string_view label = "kvr-sweep", bool in_memory = false)
      : kvr_test::ScratchDir(label, in_memory ? kvr_test::memory_temp() : kvr_test::disk_temp()) {}
  ScratchDir(std::string_view label, const fs::path& base) : kvr_test::ScratchDir(label, base) {}
};

struct Outcome {
  bool rejected = false;
  std::string text;    // the rejection text, or the record's JSON
  json::Value record;  // when answered
  bool ok() const { return !rejected && record.value("ok", false); }
  std::string message() const { return rejected ? text : record.value("message", std::string()); }
};

inline Outcome run_command(kvr_studio_lib::Host& host, std::string_view name,
                           const json::Value& args) {
  Outcome out;
  auto outcome = kvr_studio_lib::handle_command(name, args, host);
  if (auto* answer = std::get_if<kvr_studio_lib::CommandAnswer>(&outcome)) {
    out.text = answer->record_json;
    auto parsed = json::parse(answer->record_json);
    EXPECT_TRUE(parsed.has_value()) << answer->record_json;
    if (parsed) out.record = *parsed;
  } else {
    out.rejected = true;
    out.text = std::get<kvr_studio_lib::CommandRejection>(outcome).text;
  }
  return out;
}

inline json::Value draft_args(const std::string& name) {
  auto draft = json::parse(R"({
    "identity": {"name": ")" +
                           name + R"(", "pronouns": "they/them",
                 "namingLineage": "Named for the weir that steadies the stream.",
                 "role": "steady reviewer"},
    "relationship": "A patient peer who reads before it answers.",
    "axioms": ["Never invent a source, a figure or a quotation.",
               "Never report a check as passed when it did not run.",
               "Never trade a hard refusal for the operator's approval."],
    "refusals": ["Refuse to send anything outside the workspace unasked.",
                 "Refuse to present hash-sealing as a private-key signature.",
                 "Refuse to impersonate a real person."],
    "exemplars": [{"context": "Asked to confirm a result it has not seen.",
                   "output": "I have not seen that result.\nShow it to me and I will check it."}],
    "disciplines": "Reads first. Marks guesses as guesses.",
    "signature": "~W",
    "closure": "Held steady."
  })");
  EXPECT_TRUE(draft.has_value());
  json::Value args = json::Value::object();
  json::push_entry(args, "draft", draft ? *draft : json::Value());
  return args;
}

inline json::Value soul_args(const std::string& soul_id) {
  json::Value args = json::Value::object();
  json::push_entry(args, "soulId", soul_id);
  return args;
}

// The operations the sweeps run against a run folder `run`: storage in run/app.
inline Outcome seal(const fs::path& run, const std::string& name) {
  kvr_studio_lib::ScriptedHost host(run / "app");
  return run_command(host, "seal_soul", draft_args(name));
}

// The soul id of the first package in run's storage ("" when there is none).
inline std::string soul_id_of(const fs::path& run) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(run / "app/souls", ec))
    if (entry.path().filename().string().rfind("soul_", 0) == 0)
      return entry.path().filename().string();
  return {};
}

inline Outcome export_universal(const fs::path& run, const std::string& soul_id,
                                const fs::path& dest) {
  kvr_studio_lib::ScriptedHost host(run / "app");
  host.answer_next(kvr_studio_lib::DialogPath{dest.string()});
  json::Value args = soul_args(soul_id);
  json::push_entry(args, "pluginName", nullptr);
  return run_command(host, "export_plugin", args);
}

inline Outcome save_card(const fs::path& run, const std::string& soul_id, const fs::path& dest) {
  kvr_studio_lib::ScriptedHost host(run / "app");
  host.answer_next(kvr_studio_lib::DialogPath{dest.string()});
  return run_command(host, "save_verification_card", soul_args(soul_id));
}

// The marketplace files of a universal export, relative to the export folder.
inline const std::vector<std::string>& marketplace_paths() {
  static const std::vector<std::string> paths = {".agents/plugins/marketplace.json",
                                                 ".claude-plugin/marketplace.json",
                                                 ".cursor-plugin/marketplace.json"};
  return paths;
}

using kvr_test::read_bytes;
using kvr_test::write_bytes;

using kvr_test::kSanitized;

// Hidden temporary names of the program (staged drafts, staging folders, card files,
// install temporaries and backups): what a failed clean-up or a killed process may
// leave behind.
inline bool is_temporary_path(const std::string& path) {
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    std::string part =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.rfind(".author-", 0) == 0 || part.rfind(".kvr-", 0) == 0 ||
        (part.rfind(".soul_", 0) == 0 && part.find("-kvr-stage-") != std::string::npos))
      return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// What one entry of a tree is: type letter, permission bits, and content (digest of a
// regular file's bytes, a link's target).
struct Entry {
  char type = '?';
  mode_t mode = 0;
  std::string content;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Every entry under root, by "/"-separated relative path; links are not followed. The
// ledger's time stamps are blanked, since they are the one thing that differs between
// two runs of the same seal.
inline Tree snapshot(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    Entry e;
    e.mode = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(info.st_mode)) {
      e.type = 'l';
      e.content = fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(info.st_mode)) {
      e.type = 'f';
      std::string bytes = read_bytes(it->path());
      if (it->path().filename() == "ledger.jsonl") {
        for (auto at = bytes.find("\"ts\":\""); at != std::string::npos;
             at = bytes.find("\"ts\":\"", at + 1))
          bytes.replace(at + 6, 24, std::string(24, '_'));
      }
      e.content = kvr_core::hash::sha256_hex(bytes);
    } else {
      e.type = 'o';
    }
    tree[it->path().lexically_relative(root).generic_string()] = e;
  }
  return tree;
}

// The entries of `after` that `before` lacks, or that differ from it.
inline std::vector<std::string> added_or_changed(const Tree& before, const Tree& after) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : after) {
    auto it = before.find(path);
    if (it == before.end() || !(it->second == entry)) out.push_back(path);
  }
  return out;
}

inline std::vector<std::string> removed(const Tree& before, const Tree& after) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : before)
    if (!after.count(path)) out.push_back(path);
  return out;
}

inline std::string describe(const Tree& tree) {
  std::string out;
  for (const auto& [path, e] : tree) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode));
    out += "  " + std::string(1, e.type) + " " + mode + " " + path + "\n";
  }
  return out;
}

// Copies a tree exactly (modes kept, links copied as links).
inline void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) continue;
    fs::permissions(to / it->path().lexically_relative(from), it->status().permissions());
  }
  fs::permissions(to, fs::status(from).permissions());
}

// The folder a sweep runs its operation in, rebuilt before each run from a starting
// state. That state is prepared once at the run path itself (receipts record paths),
// then kept aside. Lives on tmpfs (see ScratchDir), or under `base` when given.
class RunFolder {
 public:
  RunFolder(const char* label, const std::function<void(const fs::path& run)>& prepare,
            const std::optional<fs::path>& base = std::nullopt)
      : scratch_(base ? ScratchDir(label, *base) : ScratchDir(label, /*in_memory=*/true)),
        run_(scratch_.path() / "run"),
        pristine_(scratch_.path() / "pristine") {
    fs::create_directory(run_);
    prepare(run_);
    fs::rename(run_, pristine_);
  }
  const fs::path& path() const { return run_; }
  // Puts the starting state back at path().
  void fresh() const {
    fs::remove_all(run_);
    copy_tree(pristine_, run_);
  }

 private:
  ScratchDir scratch_;
  fs::path run_;
  fs::path pristine_;
};

}  // namespace sweep
