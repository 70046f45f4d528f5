/*
 * Tests the studio's export_plugin command through a test host that answers its folder dialog.
 * ExportTest runs an export by queuing one dialog answer and passing a soul id and an optional
 * plugin name, then checks the record that comes back. The cases cover a cancel, a universal
 * bundle checked again with verify_plugin, named plugins, destinations refused before any write,
 * retries over what an interrupted export left, rollback after an injected read fault, a plugins
 * folder swapped for a link during the build, and refusals passed on from the id check and the
 * builder. Two listing helpers take snapshots of a folder so a refusal can be shown to change
 * nothing.
 */
#include "kvr_studio/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvr_core/error.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/plugin.hpp"
#include "plugins_swapper.hpp"
#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
using studio_test::entries_of;
using studio_test::keys_of;
using studio_test::run;
using studio_test::write_bytes;

// Every path below root with the size of each file.
std::vector<std::string> paths_below(const fs::path& root) {
  std::vector<std::string> out;
  // Directory links are not entered, because the iterator does not follow them by default; a
  // regular file gets its size, so a 4-byte file plugins/x lists as "plugins/x 4" and a folder
  // lists as its bare path.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(e.path().lexically_relative(root).string() +
                  (e.is_regular_file() ? " " + std::to_string(e.file_size()) : ""));
  }
  // Sorting makes two listings comparable whatever order the directory iteration happened to
  // yield.
  std::sort(out.begin(), out.end());
  return out;
}

// Everything below root, links not followed: each entry's kind and mode, a file's
// bytes, a link's target.
std::vector<std::string> full_listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    // lstat reports the link itself rather than its target, so a link that replaces a folder shows
    // up as a change.
    if (::lstat(it->path().c_str(), &st) != 0) {
      // A failed lstat is recorded as a line instead of throwing, so an entry that vanishes
      // mid-listing still makes two listings differ.
      out.push_back(it->path().string() + " unreadable");
      continue;
    }
    std::string line = it->path().lexically_relative(root).string() + " " +
                       std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      // Only the target is recorded, and the iterator does not descend through links, so bytes
      // behind a link must be listed from their real location.
      line += "-> " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      line += "= " + studio_test::read_bytes(it->path());
    } else if (S_ISDIR(st.st_mode)) {
      line += "/";
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ExportTest : public studio_test::StudioTest {
 protected:
  // clear() makes host.opened() reflect only this call; a null plugin_name leaves the key out of
  // the arguments entirely, unlike the explicit JSON null sent in NamedPluginAndNullName.
  studio_test::Outcome export_to(const std::string& id, DialogAnswer answer,
                                 const json::Value& plugin_name = json::Value()) {
    host.clear();
    host.answer_next(std::move(answer));
    json::Value args = studio_test::soul_args(id);
    if (!plugin_name.is_null()) args["pluginName"] = plugin_name;
    return run(host, "export_plugin", args);
  }
  studio_test::Outcome export_to(const std::string& id, const fs::path& folder) {
    // A folder is given to the command as the dialog's path answer.
    return export_to(id, DialogPath{folder.string()});
  }

  // A refusal is a resolved record, not a rejected call; besides the exact message, every field
  // that only a successful export fills must be null.
  static void expect_refused(const studio_test::Outcome& out, const std::string& message) {
    ASSERT_FALSE(out.rejected) << out.text;
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["refused"], true);
    EXPECT_EQ(out["cancelled"], false);
    EXPECT_EQ(out["message"], message);
    for (const char* key : {"pluginDir", "bundleHash", "soulId"})
      EXPECT_TRUE(out[key].is_null()) << key;
  }
};

TEST_F(ExportTest, CancelResolvesAndCreatesNothing) {
  // An empty DialogAnswer stands for the user cancelling the folder picker.
  const auto out = export_to("soul_0123456789ab", DialogAnswer());
  ASSERT_FALSE(out.rejected);
  EXPECT_EQ(out["cancelled"], true);
  EXPECT_EQ(out["refused"], false);
  EXPECT_EQ(out["message"], "Export cancelled; no files were written.");
  ASSERT_EQ(host.opened().size(), 1u);
  EXPECT_EQ(host.opened()[0].kind, "folder");
  EXPECT_EQ(host.opened()[0].title, "Choose an empty folder for the universal plugin bundle");
  EXPECT_TRUE(host.opened()[0].can_create_folders);
  // Cancelling must not even create the studio's data folder.
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(ExportTest, ExportsTheUniversalBundleAndReverifiesIt) {
  const std::string id = seal_sample();
  fs::create_directories(temp / "out");
  const auto out = export_to(id, temp / "out");
  ASSERT_FALSE(out.rejected) << out.text;
  ASSERT_EQ(out["ok"], true) << out.text;
  // The record carries exactly these keys, no more and no fewer.
  EXPECT_EQ(keys_of(out.record),
            (std::vector<std::string>{"ok", "refused", "cancelled", "message", "pluginDir",
                                      "bundleHash", "soulId", "coreReal"}));
  EXPECT_EQ(out["refused"], false);
  EXPECT_EQ(out["soulId"], id);
  const fs::path plugin_dir = out["pluginDir"].get<std::string>();
  // The plugin is built in its own folder under <chosen>/plugins, not in the chosen folder itself.
  EXPECT_EQ(plugin_dir.parent_path(), temp / "out" / "plugins");
  // An independent verification for all four targets must pass, and its hash must equal the one
  // the export reported.
  const auto verified =
      kvr_core::plugin::verify_plugin(plugin_dir, {"codex", "claude-code", "vscode", "cursor"});
  EXPECT_TRUE(verified.ok) << verified.message;
  EXPECT_EQ(out["bundleHash"], verified.bundle_hash.value_or(""));
  EXPECT_TRUE(fs::exists(temp / "out" / ".claude-plugin" / "marketplace.json"));
}

TEST_F(ExportTest, NamedPluginAndNullName) {
  const std::string id = seal_sample();
  fs::create_directories(temp / "named");
  const auto named = export_to(id, DialogPath{(temp / "named").string()}, json::Value("my-river"));
  ASSERT_EQ(named["ok"], true) << named.text;
  // The name given becomes the plugin's folder name under plugins.
  EXPECT_EQ(named["pluginDir"], (temp / "named" / "plugins" / "my-river").string());

  fs::create_directories(temp / "unnamed");
  // The raw JSON string is needed here because export_to drops a null name instead of sending it;
  // the host is reset and answered by hand to match.
  host.clear();
  host.answer_next(DialogPath{(temp / "unnamed").string()});
  const auto unnamed =
      run(host, "export_plugin", "{\"soulId\":\"" + id + "\",\"pluginName\":null}");
  EXPECT_EQ(unnamed["ok"], true) << unnamed.text;
}

TEST_F(ExportTest, DestinationGuards) {
  const std::string id = seal_sample();
  fs::create_directories(temp / "full");
  write_bytes(temp / "full" / "note.txt", "x");
  fs::create_directories(temp / "hidden");
  write_bytes(temp / "hidden" / ".DS_Store", "x");
  fs::create_directories(temp / "subfolder-only" / "empty");
  write_bytes(temp / "plain-file", "x");
  // Both links resolve into soul storage, so the guard must judge the resolved path, not the name
  // the user picked.
  fs::create_directory_symlink(souls / id, temp / "link-into-storage");
  fs::create_directory_symlink(souls, temp / "link-to-storage");

  const std::string inside =
      "REFUSED: export destination cannot be local soul storage or one of its children";
  const std::string not_empty =
      "REFUSED: export destination must be an empty folder; no files were written — in the way: ";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {souls, inside},
      {souls / id, inside},
      {souls / ".studio-drafts", inside},
      {temp / "link-into-storage", inside},
      {temp / "link-to-storage", inside},
      {temp / "full", not_empty + "note.txt"},
      {temp / "hidden", not_empty + ".DS_Store"},
      {temp / "subfolder-only", not_empty + "empty"},
      {temp / "plain-file", "REFUSED: selected destination is not a regular directory"},
      {temp / "missing",
       "REFUSED: selected destination is unavailable — " + kvr_core::os_error_text(ENOENT)},
  };
  for (const auto& [folder, message] : cases) {
    SCOPED_TRACE(folder.string());
    expect_refused(export_to(id, folder), message);
  }
  // The refusal left the hidden file in place and untouched.
  EXPECT_EQ(entries_of(temp / "hidden"), std::vector<std::string>{".DS_Store"});
  // Refusals for folders inside storage added nothing to the sealed soul's folder, which still
  // holds its 4 entries.
  EXPECT_EQ(entries_of(souls / id).size(), 4u);
}

// A retry into a folder that an earlier export left: what a build that ended mid-work
// left (an empty plugins folder, kept and built in; a staging folder nobody holds,
// cleared) lets the retry succeed; anything else refuses and is named, and stays as it was.
TEST_F(ExportTest, RetryAfterEachLeftoverKind) {
  const std::string id = seal_sample();
  const std::string refused =
      "REFUSED: export destination must be an empty folder; no files were written — in the way: ";
  struct Case {
    const char* what;
    std::function<void(const fs::path& out)> leave;
    std::string message;  // "" when the retry succeeds
  };
  // A staging folder of a live export: its maker holds the lock.
  std::optional<kvr_core::os::File> held;
  const std::vector<Case> cases = {
      {"empty plugins folder", [](const fs::path& out) { fs::create_directory(out / "plugins"); },
       ""},
      {"abandoned staging folder",
       [](const fs::path& out) {
         // Staging folders here are named .kvr-plugin-stage- followed by two numeric parts; the
         // case with "x" in place of those parts is refused, so the name's shape matters.
         fs::create_directories(out / "plugins/.kvr-plugin-stage-4242-7/river/assets");
         write_bytes(out / "plugins/.kvr-plugin-stage-4242-7/river/assets/x", "half");
       },
       ""},
      {"two abandoned staging folders",
       [](const fs::path& out) {
         fs::create_directories(out / "plugins/.kvr-plugin-stage-4242-7");
         fs::create_directories(out / "plugins/.kvr-plugin-stage-4243-1/river");
       },
       ""},
      {"staging folder in use",
       [&](const fs::path& out) {
         fs::create_directories(out / "plugins/.kvr-plugin-stage-4242-8");
         // Opening the staging folder and taking its lock makes it look like a live export, so the
         // retry must not clear it.
         held = *kvr_core::os::open_dir_at(nullptr, out / "plugins/.kvr-plugin-stage-4242-8");
         ASSERT_TRUE(*kvr_core::os::try_lock(*held));
       },
       refused + "plugins/.kvr-plugin-stage-4242-8"},
      {"a name like a staging folder",
       [](const fs::path& out) { fs::create_directories(out / "plugins/.kvr-plugin-stage-x"); },
       refused + "plugins/.kvr-plugin-stage-x"},
      {"a complete plugin with one marketplace file",
       [](const fs::path& out) {
         fs::create_directories(out / "plugins/river");
         write_bytes(out / "plugins/river/x", "x");
         fs::create_directories(out / ".agents/plugins");
         write_bytes(out / ".agents/plugins/marketplace.json", "{}");
       },
       refused + ".agents, plugins/river"},
      {"many entries",
       [](const fs::path& out) {
         for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) write_bytes(out / name, "x");
       },
       refused + "a, b, c, d, e and 2 more"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = temp / ("retry" + std::to_string(n++));
    fs::create_directories(out);
    c.leave(out);
    // The snapshot is taken after the leftovers are in place, so a refusal must leave them exactly
    // as they were.
    const auto before = paths_below(out);
    const auto again = export_to(id, out);
    if (c.message.empty()) {
      ASSERT_EQ(again["ok"], true) << again.text;
      const auto plugins = entries_of(out / "plugins");
      ASSERT_EQ(plugins.size(), 1u);
      // A successful retry leaves exactly one entry under plugins, and it is not a dot-named
      // staging folder.
      EXPECT_NE(plugins[0][0], '.') << plugins[0];
    } else {
      expect_refused(again, c.message);
      EXPECT_EQ(paths_below(out), before);
    }
    // The descriptor and its lock are released before the next case, so a lock from "staging
    // folder in use" cannot affect later cases.
    held.reset();
  }
}

// What keeps a folder from taking the export is decided before anything changes: a
// refused export leaves the folder as it was, byte for byte and mode for mode, staging
// folders nobody holds and an empty plugins folder included; it names what is in the way.
TEST_F(ExportTest, ARefusedExportChangesNothing) {
  const std::string id = seal_sample();
  const std::string refused =
      "REFUSED: export destination must be an empty folder; no files were written — in the way: ";
  const auto abandoned_thesis = [](const fs::path& out) {
    fs::create_directories(out / "plugins/.kvr-plugin-stage-1-1/precious");
    write_bytes(out / "plugins/.kvr-plugin-stage-1-1/precious/thesis.tex", "\\chapter{One}");
    // owner_all sets the mode to 0700, which full_listing records, so any permission change during
    // a refusal shows.
    fs::permissions(out / "plugins/.kvr-plugin-stage-1-1/precious", fs::perms::owner_all);
  };
  std::optional<kvr_core::os::File> held;
  struct Case {
    const char* what;
    std::function<void(const fs::path& out)> leave;
    std::string in_the_way;
  };
  const std::vector<Case> cases = {
      {"notes beside an abandoned staging folder",
       [&](const fs::path& out) {
         write_bytes(out / "notes.txt", "mine");
         abandoned_thesis(out);
       },
       "notes.txt"},
      {"notes beside an empty plugins folder",
       [](const fs::path& out) {
         write_bytes(out / "notes.txt", "mine");
         fs::create_directory(out / "plugins");
         // A mode of 0740 (480 in the listing) checks that the empty plugins folder's permissions
         // are not reset either.
         fs::permissions(out / "plugins", fs::perms::owner_all | fs::perms::group_read);
       },
       "notes.txt"},
      {"a hidden file beside an empty plugins folder",
       [](const fs::path& out) {
         write_bytes(out / ".DS_Store", "x");
         fs::create_directory(out / "plugins");
       },
       ".DS_Store"},
      {"a file of the user's in plugins, beside an abandoned staging folder",
       [&](const fs::path& out) {
         abandoned_thesis(out);
         write_bytes(out / "plugins/readme.md", "mine");
       },
       "plugins/readme.md"},
      {"a staging folder held by another open descriptor, beside an abandoned one",
       [&](const fs::path& out) {
         abandoned_thesis(out);
         fs::create_directories(out / "plugins/.kvr-plugin-stage-4242-8/river");
         write_bytes(out / "plugins/.kvr-plugin-stage-4242-8/river/SKILL.md", "half");
         held = *kvr_core::os::open_dir_at(nullptr, out / "plugins/.kvr-plugin-stage-4242-8");
         ASSERT_TRUE(*kvr_core::os::try_lock(*held));
       },
       "plugins/.kvr-plugin-stage-4242-8"},
      {"a file with a staging folder's name",
       [](const fs::path& out) {
         fs::create_directory(out / "plugins");
         write_bytes(out / "plugins/.kvr-plugin-stage-2-2", "x");
       },
       "plugins/.kvr-plugin-stage-2-2"},
      {"plugins as a link to a folder holding an abandoned staging folder",
       [&](const fs::path& out) {
         // The link target sits beside the destination, not inside it, so it is listed separately
         // below.
         const fs::path elsewhere = out.string() + "-elsewhere";
         fs::create_directories(elsewhere);
         abandoned_thesis(elsewhere);
         fs::create_directory_symlink(elsewhere / "plugins", out / "plugins");
       },
       "plugins"},
      {"plugins as a file", [](const fs::path& out) { write_bytes(out / "plugins", "x"); },
       "plugins"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = temp / ("refused" + std::to_string(n++));
    fs::create_directories(out);
    c.leave(out);
    const auto before = full_listing(out);
    const fs::path elsewhere = out.string() + "-elsewhere";
    // The listing of the sibling is only compared when that sibling exists.
    const auto elsewhere_before = fs::exists(elsewhere) ? full_listing(elsewhere) : before;
    expect_refused(export_to(id, out), refused + c.in_the_way);
    // Equality here covers every entry's mode, the bytes of each file and the target of each link.
    EXPECT_EQ(full_listing(out), before);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(full_listing(elsewhere), elsewhere_before);
    }
    held.reset();
  }
}

// A read error in the export's own final verification refuses with its text and takes
// back what the build published, the plugins folder included; the retry exports.
TEST_F(ExportTest, AFailedFinalCheckTakesTheExportBackAndTheRetryExports) {
  const std::string id = seal_sample();
  studio_test::FaultGuard guard;
  fs::create_directories(temp / "first");
  ASSERT_EQ(export_to(id, temp / "first")["ok"], true);
  // The number of reads a whole successful export makes is used as the failing call's index,
  // placing the fault late in the second run, in its final check.
  const auto reads = kvr_core::os::fault::calls_made(kvr_core::os::Call::Read);
  // Counters are reset so the second export counts its reads from zero.
  kvr_core::os::fault::reset();
  fs::create_directories(temp / "out");
  kvr_core::os::fault::fail_nth(kvr_core::os::Call::Read, static_cast<int>(reads), EIO);
  const auto out = export_to(id, temp / "out");
  kvr_core::os::fault::reset();
  ASSERT_FALSE(out.rejected) << out.text;
  EXPECT_EQ(out["refused"], true);
  EXPECT_EQ(
      out["message"].get<std::string>().rfind("REFUSED: exported bundle did not verify — ", 0), 0u)
      << out.text;
  // The message must not mention ROLLBACK: taking back the published files must itself succeed.
  EXPECT_EQ(out["message"].get<std::string>().find("ROLLBACK"), std::string::npos) << out.text;
  // Nothing is left in the destination, the plugins folder included, so the retry sees an empty
  // folder.
  EXPECT_EQ(paths_below(temp / "out"), std::vector<std::string>{});
  EXPECT_EQ(export_to(id, temp / "out")["ok"], true);
}

// A neighbour swaps the destination's plugins folder for a link to their own as soon as
// the build stages (kvr_test::PluginsSwapper), with another soul's plugin under the same
// names: the answer, the export's own re-verification included, is about the bytes
// published, never theirs.
TEST_F(ExportTest, APluginsFolderSwappedForALinkLendsNoBytes) {
  const std::string id = seal_sample();
  const auto other =
      run(host, "seal_soul", studio_test::with_draft(studio_test::sample_draft("Rill")));
  ASSERT_EQ(other["ok"], true) << other.text;
  fs::create_directories(temp / "decoy");
  const auto theirs = export_to(other["soulId"].get<std::string>(),
                                DialogPath{(temp / "decoy").string()}, json::Value("river"));
  ASSERT_EQ(theirs["ok"], true) << theirs.text;
  // Six trials give the swap more than one chance to land during the build.
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const fs::path out = temp / ("out" + std::to_string(trial));
    fs::create_directories(out / "plugins");
    kvr_test::PluginsSwapper neighbour(out / "plugins", temp / "decoy/plugins", "river");
    const auto mine = export_to(id, DialogPath{out.string()}, json::Value("river"));
    // undo() must succeed, putting the real plugins folder back before the result is checked on
    // disk.
    EXPECT_TRUE(neighbour.undo());
    ASSERT_EQ(mine["ok"], true) << mine.text;
    const auto verified = kvr_core::plugin::verify_plugin(
        out / "plugins/river", {"codex", "claude-code", "vscode", "cursor"});
    EXPECT_TRUE(verified.ok) << verified.message;
    EXPECT_EQ(mine["bundleHash"], verified.bundle_hash.value_or(""));
    // A different hash from the decoy's shows the export reported on its own bytes, not on the
    // neighbour's.
    EXPECT_NE(mine["bundleHash"], theirs["bundleHash"]);
  }
}

TEST_F(ExportTest, MalformedIdIsRefusedAfterThePickAndWritesNothing) {
  fs::create_directories(temp / "out");
  // The id is checked only after the folder is picked, so the dialog still opens once.
  expect_refused(export_to("soul_XYZ", temp / "out"),
                 "REFUSED: soul_id must match soul_[0-9a-f]{12}");
  EXPECT_EQ(host.opened().size(), 1u);
  EXPECT_TRUE(entries_of(temp / "out").empty());
}

TEST_F(ExportTest, BuilderRefusalIsPassedOnWordForWord) {
  fs::create_directories(temp / "out");
  const auto out = export_to("soul_0123456789ab", temp / "out");
  ASSERT_FALSE(out.rejected);
  EXPECT_EQ(out["refused"], true);
  const std::string message = out["message"];
  // rfind with position 0 is a prefix check; the builder's own text follows the colon and is
  // passed on unchanged.
  EXPECT_EQ(
      message.rfind("REFUSED: cannot package soul_0123456789ab — soul verification MISSING: ", 0),
      0u)
      << message;
}

TEST_F(ExportTest, DialogUrlThatIsNoPathRejects) {
  const auto out = export_to("soul_0123456789ab", DialogUrl{"https://example.invalid/out"});
  // A URL answer is a rejected call with a plain error text, not a refusal record.
  EXPECT_TRUE(out.rejected);
  EXPECT_EQ(out.text, "URL is not a valid path");
}

}  // namespace
}  // namespace kvr_studio_lib
