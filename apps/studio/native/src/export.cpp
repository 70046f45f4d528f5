#include "kvr_studio/export.hpp"

#include <sys/stat.h>

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvr_core/error.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"
#include "kvr_studio/records.hpp"
#include "kvr_studio/storage.hpp"

namespace kvr_studio_lib {

namespace fs = std::filesystem;
namespace os = kvr_core::os;
namespace text = kvr_core::text;
namespace soul = kvr_core::soul;
using kvr_core::refusal;

namespace {

// True when path is base or lies below it, compared by whole components.
bool is_same_or_inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// What keeps a destination from taking an export, decided before anything is changed:
// every entry but `plugins`, and in `plugins` (a real folder, looked into without
// following a link) everything but the staging folders that exports which ended mid-work
// left. An empty `plugins` is such a leftover too. `look` receives what was found in
// `plugins`, its abandoned staging folders held locked for the clearing.
std::vector<std::string> entries_in_the_way(
    const fs::path& destination, const std::vector<std::string>& entries,
    std::optional<kvr_core::plugin::PluginsFolderLook>& look) {
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    if (entry != "plugins") {
      names.push_back(entry);
      continue;
    }
    auto found = kvr_core::plugin::look_into_plugins(destination);
    if (!found) {
      names.push_back(entry);
      continue;
    }
    for (const std::string& name : found->others) names.push_back(entry + "/" + name);
    look = std::move(found).value();
  }
  return names;
}

// The names in the way for the refusal, at most a few.
std::string what_is_in_the_way(const std::vector<std::string>& names) {
  constexpr std::size_t SHOWN = 5;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) {
    if (i > 0) text += ", ";
    text += text::display_path(names[i]);
  }
  if (names.size() > SHOWN) text += " and " + std::to_string(names.size() - SHOWN) + " more";
  return text;
}

}  // namespace

std::optional<std::string> export_plugin_name_refusal(std::string_view plugin_name) {
  const std::vector<std::string> hosts(kvr_core::plugin::HOST_IDS.begin(),
                                       kvr_core::plugin::HOST_IDS.end());
  auto resolved = kvr_core::plugin::resolve_plugin_name(plugin_name, hosts);
  if (!resolved) return refusal(resolved.error().text());
  return std::nullopt;
}

namespace {

// export_in, calling `answered` with the success record while the published plugin can
// still be taken back: memory running out there (or in the checks before) undoes the
// export instead of refusing it with its result kept.
template <typename Answered>
ExportOut export_then(const fs::path& storage, const fs::path& destination,
                      std::string_view soul_id, const std::optional<std::string>& plugin_name,
                      Answered answered) {
  if (!soul::is_valid_soul_id(soul_id)) return export_refusal(refusal(soul::MALFORMED_SOUL_ID));

  auto canonical_destination = os::realpath(destination);
  if (!canonical_destination) {
    return export_refusal(
        refusal("selected destination is unavailable — " + canonical_destination.error().text()));
  }
  auto info = os::stat(*canonical_destination);
  if (!info) return export_refusal(refusal(info.error().text()));
  if (!S_ISDIR(info->st_mode)) {
    return export_refusal(refusal("selected destination is not a regular directory"));
  }
  auto canonical_storage = os::realpath(storage);
  if (!canonical_storage) {
    return export_refusal(
        refusal("local soul storage is unavailable — " + canonical_storage.error().text()));
  }
  // Canonical on both sides, so a link into storage is caught too.
  if (is_same_or_inside(*canonical_destination, *canonical_storage)) {
    return export_refusal(
        refusal("export destination cannot be local soul storage or one of its children"));
  }
  auto entries = os::list_dir(*canonical_destination);
  if (!entries) {
    return export_refusal(
        refusal("export destination cannot be inspected — " + entries.error().text()));
  }
  // Decided first: a refused export changes nothing, leftovers included.
  std::optional<kvr_core::plugin::PluginsFolderLook> leftovers;
  const auto in_the_way = entries_in_the_way(*canonical_destination, *entries, leftovers);
  if (!in_the_way.empty()) {
    return export_refusal(
        refusal("export destination must be an empty folder; no files were written — in the way: " +
                what_is_in_the_way(in_the_way)));
  }
  if (leftovers) {
    kvr_core::plugin::clear_abandoned_plugin_stages(*leftovers);
    leftovers.reset();
  }

  const std::string id(soul_id);
  std::optional<std::string_view> name;
  if (plugin_name) name = *plugin_name;
  auto built = kvr_core::plugin::build_plugin_create_only(id, storage, *canonical_destination, name,
                                                          std::nullopt, "universal");
  if (!built.ok) return export_refusal(std::move(built.message));
  if (!built.plugin_dir) return export_refusal(refusal("kvr-core returned no plugin directory"));

  // From here a refusal takes back what this export just published: an export is either
  // answered or undone, never refused and kept.
  const auto undone = [&](std::string message) {
    if (built.published) message += kvr_core::plugin::unpublish_plugin(*built.published);
    return export_refusal(std::move(message));
  };
  try {
    const std::vector<std::string> hosts(kvr_core::plugin::HOST_IDS.begin(),
                                         kvr_core::plugin::HOST_IDS.end());
    // Through the folder the build published, whatever its path leads to by now.
    const auto verified =
        built.published && built.published->folder
            ? kvr_core::plugin::verify_plugin_at(*built.published->folder, *built.plugin_dir, hosts)
            : kvr_core::plugin::verify_plugin(*built.plugin_dir, hosts);
    if (!verified.ok) {
      return undone(refusal("exported bundle did not verify — " + verified.message));
    }
    if (built.bundle_hash != verified.bundle_hash) {
      return undone(refusal("export bundle hash changed during verification"));
    }

    ExportOut out;
    out.ok = true;
    out.message = std::move(built.message);
    out.plugin_dir = text::display_path(*built.plugin_dir);
    out.bundle_hash = built.bundle_hash;
    out.soul_id = built.soul_id;
    answered(out);
    return out;
  } catch (const std::bad_alloc&) {
    return undone(refusal(OUT_OF_MEMORY));
  }
}

}  // namespace

ExportOut export_in(const fs::path& storage, const fs::path& destination, std::string_view soul_id,
                    const std::optional<std::string>& plugin_name) {
  return export_then(storage, destination, soul_id, plugin_name, [](const ExportOut&) {});
}

std::string export_answer_in(const fs::path& storage, const fs::path& destination,
                             std::string_view soul_id,
                             const std::optional<std::string>& plugin_name) {
  std::string answer;
  const ExportOut out =
      export_then(storage, destination, soul_id, plugin_name,
                  [&](const ExportOut& exported) { answer = record_json(exported); });
  return out.ok ? answer : record_json(out);
}

}  // namespace kvr_studio_lib
