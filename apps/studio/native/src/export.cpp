#include "kvr_studio/export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kvr_core/error.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/plugin.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"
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

// The entries that keep a destination from being empty, for the refusal: the names at
// the top, those inside a plugins folder one level down, at most a few.
std::string what_is_in_the_way(const fs::path& destination,
                               const std::vector<std::string>& entries) {
  constexpr std::size_t SHOWN = 5;
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    if (entry == "plugins") {
      auto inside = os::list_dir(destination / entry);
      if (inside && !inside->empty()) {
        for (const std::string& name : *inside) names.push_back(entry + "/" + name);
        continue;
      }
    }
    names.push_back(entry);
  }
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

ExportOut export_in(const fs::path& storage, const fs::path& destination, std::string_view soul_id,
                    const std::optional<std::string>& plugin_name) {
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
  if (entries && std::find(entries->begin(), entries->end(), "plugins") != entries->end()) {
    // What an export that ended mid-work left does not count: it is cleared first.
    kvr_core::plugin::clear_abandoned_plugin_stages(*canonical_destination);
    entries = os::list_dir(*canonical_destination);
  }
  if (!entries) {
    return export_refusal(
        refusal("export destination cannot be inspected — " + entries.error().text()));
  }
  if (!entries->empty()) {
    return export_refusal(
        refusal("export destination must be an empty folder; no files were written — in the way: " +
                what_is_in_the_way(*canonical_destination, *entries)));
  }

  const std::string id(soul_id);
  std::optional<std::string_view> name;
  if (plugin_name) name = *plugin_name;
  auto built = kvr_core::plugin::build_plugin_create_only(id, storage, *canonical_destination, name,
                                                          std::nullopt, "universal");
  if (!built.ok) return export_refusal(std::move(built.message));
  if (!built.plugin_dir) return export_refusal(refusal("kvr-core returned no plugin directory"));

  const std::vector<std::string> hosts(kvr_core::plugin::HOST_IDS.begin(),
                                       kvr_core::plugin::HOST_IDS.end());
  // From here a refusal takes back what this export just published: an export is either
  // answered or undone, never refused and kept.
  const auto undone = [&](std::string message) {
    if (built.published) message += kvr_core::plugin::unpublish_plugin(*built.published);
    return export_refusal(std::move(message));
  };
  const auto verified = kvr_core::plugin::verify_plugin(*built.plugin_dir, hosts);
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
  return out;
}

}  // namespace kvr_studio_lib
