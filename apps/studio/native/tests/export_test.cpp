#include "kvr_studio/export.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kvr_core/error.hpp"
#include "kvr_core/plugin.hpp"
#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
using studio_test::entries_of;
using studio_test::keys_of;
using studio_test::run;
using studio_test::write_bytes;

class ExportTest : public studio_test::StudioTest {
 protected:
  studio_test::Outcome export_to(const std::string& id, DialogAnswer answer,
                                 const json::Value& plugin_name = json::Value()) {
    host.clear();
    host.answer_next(std::move(answer));
    json::Value args = studio_test::soul_args(id);
    if (!plugin_name.is_null()) args["pluginName"] = plugin_name;
    return run(host, "export_plugin", args);
  }
  studio_test::Outcome export_to(const std::string& id, const fs::path& folder) {
    return export_to(id, DialogPath{folder.string()});
  }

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
  const auto out = export_to("soul_0123456789ab", DialogAnswer());
  ASSERT_FALSE(out.rejected);
  EXPECT_EQ(out["cancelled"], true);
  EXPECT_EQ(out["refused"], false);
  EXPECT_EQ(out["message"], "Export cancelled; no files were written.");
  ASSERT_EQ(host.opened().size(), 1u);
  EXPECT_EQ(host.opened()[0].kind, "folder");
  EXPECT_EQ(host.opened()[0].title, "Choose an empty folder for the universal plugin bundle");
  EXPECT_TRUE(host.opened()[0].can_create_folders);
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(ExportTest, ExportsTheUniversalBundleAndReverifiesIt) {
  const std::string id = seal_sample();
  fs::create_directories(temp / "out");
  const auto out = export_to(id, temp / "out");
  ASSERT_FALSE(out.rejected) << out.text;
  ASSERT_EQ(out["ok"], true) << out.text;
  EXPECT_EQ(keys_of(out.record),
            (std::vector<std::string>{"ok", "refused", "cancelled", "message", "pluginDir",
                                      "bundleHash", "soulId", "coreReal"}));
  EXPECT_EQ(out["refused"], false);
  EXPECT_EQ(out["soulId"], id);
  const fs::path plugin_dir = out["pluginDir"].get<std::string>();
  EXPECT_EQ(plugin_dir.parent_path(), temp / "out" / "plugins");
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
  EXPECT_EQ(named["pluginDir"], (temp / "named" / "plugins" / "my-river").string());

  fs::create_directories(temp / "unnamed");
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
  fs::create_directory_symlink(souls / id, temp / "link-into-storage");
  fs::create_directory_symlink(souls, temp / "link-to-storage");

  const std::string inside =
      "REFUSED: export destination cannot be local soul storage or one of its children";
  const std::string not_empty =
      "REFUSED: export destination must be an empty folder; no files were written";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {souls, inside},
      {souls / id, inside},
      {souls / ".studio-drafts", inside},
      {temp / "link-into-storage", inside},
      {temp / "link-to-storage", inside},
      {temp / "full", not_empty},
      {temp / "hidden", not_empty},
      {temp / "subfolder-only", not_empty},
      {temp / "plain-file", "REFUSED: selected destination is not a regular directory"},
      {temp / "missing",
       "REFUSED: selected destination is unavailable — " + kvr_core::os_error_text(ENOENT)},
  };
  for (const auto& [folder, message] : cases) {
    SCOPED_TRACE(folder.string());
    expect_refused(export_to(id, folder), message);
  }
  EXPECT_EQ(entries_of(temp / "hidden"), std::vector<std::string>{".DS_Store"});
  EXPECT_EQ(entries_of(souls / id).size(), 4u);
}

TEST_F(ExportTest, MalformedIdIsRefusedAfterThePickAndWritesNothing) {
  fs::create_directories(temp / "out");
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
  EXPECT_EQ(
      message.rfind("REFUSED: cannot package soul_0123456789ab — soul verification MISSING: ", 0),
      0u)
      << message;
}

TEST_F(ExportTest, DialogUrlThatIsNoPathRejects) {
  const auto out = export_to("soul_0123456789ab", DialogUrl{"https://example.invalid/out"});
  EXPECT_TRUE(out.rejected);
  EXPECT_EQ(out.text, "URL is not a valid path");
}

}  // namespace
}  // namespace kvr_studio_lib
