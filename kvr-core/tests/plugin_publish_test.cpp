#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "kvr_core/plugin.hpp"
#include "kvr_core/plugin/publish.hpp"
#include "plugin_support.hpp"
#include "race_support.hpp"

namespace {

namespace fs = std::filesystem;

namespace plugin = kvr_core::plugin;
namespace os = kvr_core::os;
using kvr_test::contents_of;
using kvr_test::Swapper;
using plugin_test::read_bytes;
using plugin_test::TempDir;
using plugin_test::tree_of;
using plugin_test::write_bytes;

const std::vector<std::string> ALL4 = {"codex", "claude-code", "vscode", "cursor"};

// A verified universal plugin staged as the builder leaves it: export/plugins/.stage/river.
class PluginPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    soul_id_ = *plugin_test::seal_river(tmp_ / "souls").soul_id;
    auto built = plugin::build_plugin_create_only(soul_id_, tmp_ / "souls", tmp_ / "source",
                                                  std::nullopt, std::nullopt, "universal");
    ASSERT_TRUE(built.ok) << built.message;
    fs::create_directories(staged());
    fs::rename(*built.plugin_dir, staged());
    for (const char* m : {".agents/plugins/marketplace.json", ".claude-plugin/marketplace.json",
                          ".cursor-plugin/marketplace.json"}) {
      writes_.push_back({m, read_bytes(tmp_ / "source" / m)});
    }
  }
  fs::path root() const { return tmp_ / "export"; }
  fs::path staging() const { return root() / "plugins/.stage"; }
  fs::path staged() const { return staging() / "river"; }
  fs::path plugin_dir() const { return root() / "plugins/river"; }

  // Publishes as the builder does, through the folders held open.
  kvr_core::Result<plugin::PluginVerifyResult> publish_with(
      const plugin::FileInstaller& install, const std::vector<std::string>& hosts = ALL4) {
    const fs::path root_path = root();
    const fs::path plugins_path = root() / "plugins";
    const fs::path staging_path = staging();
    KVR_ASSIGN(const os::File root_dir, os::open(root_path, O_RDONLY | O_DIRECTORY));
    KVR_ASSIGN(const os::File plugins, os::open(plugins_path, O_RDONLY | O_DIRECTORY));
    KVR_ASSIGN(const os::File stage, os::open(staging_path, O_RDONLY | O_DIRECTORY));
    const plugin::PublishFolders folders{root_dir,     root_path, plugins,
                                         plugins_path, stage,     staging_path};
    return plugin::publish_plugin_at(install, folders, "river", writes_, hosts);
  }
  kvr_core::Result<plugin::PluginVerifyResult> publish(
      const std::vector<std::string>& hosts = ALL4) {
    return publish_with(kvr_core::fs_tx::install_new_file_at, hosts);
  }

  TempDir tmp_;
  std::string soul_id_;
  std::vector<plugin::MarketplaceWrite> writes_;
};

TEST_F(PluginPublish, PublishesTheStagedFolderWhole) {
  const auto r = publish();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(fs::is_empty(staging()));
  for (const auto& w : writes_) EXPECT_EQ(read_bytes(root() / w.path), w.bytes);
  EXPECT_TRUE(plugin::verify_plugin(plugin_dir(), ALL4).ok);
}

TEST_F(PluginPublish, WithoutMarketplaceWritesOnlyThePluginAppears) {
  writes_.clear();
  ASSERT_TRUE(publish());
  EXPECT_EQ(tree_of(root()).count(".claude-plugin/"), 0u);
  EXPECT_TRUE(fs::exists(plugin_dir() / "assets/kvr/provenance.json"));
}

TEST_F(PluginPublish, PreflightRefusalsTouchNothing) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& root);
    std::string (*message)(const fs::path& root);
  };
  const Case cases[] = {
      {"plugin exists", [](const fs::path& r) { fs::create_directories(r / "plugins/river"); },
       [](const fs::path& r) {
         return "plugin already exists at " + (r / "plugins/river").string();
       }},
      {"dangling link at plugin place",
       [](const fs::path& r) { fs::create_symlink("/nowhere", r / "plugins/river"); },
       // A dangling link cannot be followed: preflight passes, creation finds the name taken.
       [](const fs::path& r) {
         return "plugin already exists at " + (r / "plugins/river").string();
       }},
      {"marketplace exists",
       [](const fs::path& r) { write_bytes(r / ".cursor-plugin/marketplace.json", "{}"); },
       [](const fs::path& r) {
         return "marketplace already exists at " +
                (r / ".cursor-plugin/marketplace.json").string() + "; choose a new export folder";
       }},
      {"marketplace is a folder",
       [](const fs::path& r) { fs::create_directories(r / ".claude-plugin/marketplace.json"); },
       [](const fs::path& r) {
         return "refusing non-regular marketplace path: " +
                (r / ".claude-plugin/marketplace.json").string();
       }},
      {"marketplace parent is a file", [](const fs::path& r) { write_bytes(r / ".agents", "x"); },
       [](const fs::path& r) {
         return "refusing marketplace path below a non-directory ancestor: " +
                (r / ".agents").string();
       }},
  };
  for (const auto& c : cases) {
    const fs::path root = this->root();
    fs::remove_all(root / ".agents");
    fs::remove_all(root / ".claude-plugin");
    fs::remove_all(root / ".cursor-plugin");
    fs::remove_all(root / "plugins/river");
    c.prepare(root);
    const auto before = tree_of(root);
    const auto r = publish();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.message(root)) << c.what;
    EXPECT_EQ(tree_of(root), before) << c.what;
  }
}

TEST_F(PluginPublish, SecondMarketplaceInstallFailingRollsBackTheFirst) {
  plugin_test::FaultReset reset;
  const auto before = tree_of(root());
  // Each installation flushes its new file once; the second flush fails.
  os::fault::fail_nth(os::Call::Fsync, 2, EIO);
  const auto r = publish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "marketplace write failed at " + (root() / writes_[1].path).string() +
                                  ": Input/output error (os error 5)");
  // The staged plugin was published by renaming its folder, then removed with the
  // plugin folder; the rest is as before.
  std::set<std::string> expected;
  for (const auto& e : before) {
    if (e.rfind("plugins/.stage/river/", 0) != 0) expected.insert(e);
  }
  EXPECT_EQ(tree_of(root()), expected);
}

// Another process creates a marketplace file after the preflight: its file is kept, and
// this publication ends with the same text as a preflight that had seen it, rolled back.
TEST_F(PluginPublish, AMarketplaceFileThatAppearsAfterThePreflightIsNeverReplaced) {
  const fs::path raced = root() / writes_[1].path;
  const plugin::FileInstaller racing = [&](const os::File& at, const fs::path& at_path,
                                           const fs::path& relative, std::string_view bytes) {
    if (at_path / relative == raced) write_bytes(raced, "{\"theirs\": true}\n");
    return kvr_core::fs_tx::install_new_file_at(at, at_path, relative, bytes);
  };
  const auto r = publish_with(racing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "marketplace already exists at " + raced.string() + "; choose a new export folder");
  EXPECT_EQ(read_bytes(raced), "{\"theirs\": true}\n");
  EXPECT_FALSE(fs::exists(root() / writes_[0].path));
  EXPECT_FALSE(fs::exists(root() / writes_[2].path));
  EXPECT_FALSE(fs::exists(plugin_dir()));
}

// Without create-only renames the complete plugin folder is renamed with a plain rename.
TEST_F(PluginPublish, PublishesByAPlainRenameWhereCreateOnlyRenameIsUnsupported) {
  plugin_test::FaultReset reset;
  os::fault::refuse_always(os::Call::RenameNoReplace, EINVAL);
  const auto r = publish();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(plugin::verify_plugin(plugin_dir(), ALL4).ok);
  EXPECT_TRUE(fs::is_empty(staging()));
  for (const auto& w : writes_) EXPECT_EQ(read_bytes(root() / w.path), w.bytes);
}

TEST_F(PluginPublish, MarketplaceRollbackProblemsGoIntoTheNote) {
  plugin_test::FaultReset reset;
  // The second installation fails at its flush and deletes its own temporary file
  // (first deletion); undoing the first installation is the second deletion.
  os::fault::fail_nth(os::Call::Fsync, 2, EIO);
  os::fault::fail_nth(os::Call::Unlink, 2, EBUSY);
  const auto r = publish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "marketplace write failed at " + (root() / writes_[1].path).string() +
                                  ": Input/output error (os error 5); ROLLBACK INCOMPLETE — "
                                  "marketplace rollback: Device or resource busy (os error 16)");
  EXPECT_FALSE(fs::exists(plugin_dir()));
}

TEST_F(PluginPublish, FailedVerificationRollsBackEverything) {
  plugin_test::FaultReset reset;
  write_bytes(staged() / "stray.txt", "not recorded");
  const auto r = publish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "FAILED — untracked plugin file: stray.txt");
  EXPECT_EQ(tree_of(root()), (std::set<std::string>{"plugins/", "plugins/.stage/"}));
}

// A rollback that cannot empty the plugin folder says so; the folder is out of its final
// name by then, under a staging folder's name that the next export clears.
TEST_F(PluginPublish, IncompleteRollbackIsReported) {
  plugin_test::FaultReset reset;
  write_bytes(staged() / "stray.txt", "not recorded");
  os::fault::fail_nth(os::Call::RemoveAll, 1, EBUSY);
  const auto r = publish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "FAILED — untracked plugin file: stray.txt; ROLLBACK INCOMPLETE — plugin rollback: "
            "Device or resource busy (os error 16)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(plugin_dir())));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root() / "plugins"))
    left.push_back(entry.path().filename().string());
  ASSERT_EQ(left.size(), 2u);
  const std::string& hidden = left[0] == ".stage" ? left[1] : left[0];
  EXPECT_TRUE(kvr_core::fs_tx::is_hidden_name_of(hidden, plugin::PLUGIN_STAGE_LABEL)) << hidden;
  auto look = plugin::look_into_plugins(root());
  ASSERT_TRUE(look.has_value());
  plugin::clear_abandoned_plugin_stages(*look);
  EXPECT_FALSE(fs::exists(root() / "plugins" / hidden));
}

TEST_F(PluginPublish, RollbackOfAVanishedFolderIsComplete) {
  const auto plugins = os::open(root() / "plugins", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(plugins);
  const auto some = os::fstat(*plugins);
  ASSERT_TRUE(some);
  EXPECT_EQ(plugin::rollback_plugin_publication_at({}, *plugins, root() / "plugins", "none", *some),
            "");
}

TEST_F(PluginPublish, AnExceptionInsideThePublicationPoisonsTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const plugin::FileInstaller throwing =
            [](const os::File&, const fs::path&, const fs::path&,
               std::string_view) -> kvr_core::Result<kvr_core::fs_tx::NewFileAt> {
          throw std::runtime_error("boom");
        };
        try {
          (void)publish_with(throwing);
        } catch (const std::runtime_error&) {
        }
        const auto after = publish();
        // _Exit skips destructors: remove the child's folder here.
        std::error_code ignored;
        fs::remove_all(tmp_.path(), ignored);
        std::_Exit(!after && after.error().text() == "plugin publication lock is poisoned" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PluginPublishRace, TwoBuildsOfOnePluginIntoOneRoot) {
  TempDir tmp;
  const std::string soul_id = *plugin_test::seal_river(tmp / "souls").soul_id;
  for (int round = 0; round < 4; ++round) {
    const fs::path out = tmp / ("out" + std::to_string(round));
    fs::create_directories(out);
    plugin::PluginBuildResult results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        results[i] = plugin::build_plugin_create_only(soul_id, tmp / "souls", out, std::nullopt,
                                                      std::nullopt, "universal");
      });
    }
    for (auto& t : threads) t.join();
    const int winner = results[0].ok ? 0 : 1;
    const auto& loser = results[1 - winner];
    ASSERT_TRUE(results[winner].ok) << results[winner].message;
    ASSERT_FALSE(loser.ok);
    const std::string taken = "plugin already exists at " + (out / "plugins/river").string();
    // Both usually pass the early check and meet in publication; a late starter is
    // stopped by the early check instead.
    EXPECT_TRUE(loser.message == "REFUSED: universal plugin publication failed — " + taken ||
                loser.message == "REFUSED: " + taken)
        << loser.message;
    EXPECT_TRUE(plugin::verify_plugin(out / "plugins/river", ALL4).ok);
    for (const auto& e : tree_of(out / "plugins")) EXPECT_EQ(e.rfind("river", 0), 0u) << e;
  }
}

const char* outcome_of(const plugin::PluginBuildResult& r) {
  return r.ok ? "ok"
         : r.message.find("publication failed") != std::string::npos
             ? "publication refused and rolled back"
         : r.message.find("already exists") != std::string::npos
             ? "refused: already exists"
             : "refused while staging or checking";
}

std::string tally_of(const std::map<std::string, int>& outcomes) {
  std::string tally;
  for (const auto& [what, count] : outcomes)
    tally += "\n    " + std::to_string(count) + "x " + what;
  return tally;
}

// A racing process swaps the export's plugins folder for a link to a folder outside it
// (and back) in a tight loop while builds run: whatever the builds publish, refuse or roll
// back, nothing in that outside folder is touched, its folder of the plugin's name least
// of all. Run with and without create-only renames.
TEST(PluginPublishRace, APluginsFolderSwappedForALinkNeverRedirectsPublicationOrRollback) {
  TempDir tmp;
  const std::string soul_id = *plugin_test::seal_river(tmp / "souls").soul_id;
  const fs::path victim = tmp / "victim";
  write_bytes(victim / "river/keep.txt", "theirs");
  write_bytes(victim / "river/assets/kvr/provenance.json", "{}");
  fs::create_directories(victim / ".kvr-plugin-stage-1-1");
  const auto victim_before = contents_of(victim);
  std::map<std::string, int> outcomes;
  constexpr int ROUNDS = 150;
  for (int round = 0; round < ROUNDS; ++round) {
    plugin_test::FaultReset reset;
    const bool refuses = round % 2 == 1;
    if (refuses) os::fault::refuse_always(os::Call::RenameNoReplace, EINVAL);
    const fs::path out = tmp / ("out" + std::to_string(round));
    fs::create_directories(out);
    fs::create_directory_symlink(victim, out / "swap");
    {
      const Swapper swapper(out / "plugins", out / "swap", static_cast<unsigned>(round));
      ASSERT_TRUE(swapper.started());
      for (int build = 0; build < 2; ++build) {
        ++outcomes[outcome_of(plugin::build_plugin_create_only(
            soul_id, tmp / "souls", out, std::nullopt, std::nullopt, "universal"))];
      }
    }
    ASSERT_EQ(contents_of(victim), victim_before) << "round " << round;
  }
  std::printf("[ race     ] %d rounds of 2 builds against a swapper, outside folder untouched:%s\n",
              ROUNDS, tally_of(outcomes).c_str());
}

// The same race against each folder a marketplace file is made in: the folder, once the
// build has made it, is exchanged with a link to a folder outside the export. No
// marketplace file or temporary is made there and no folder of it removed, whether the
// builds publish, refuse or roll back; a second build under another name meets the
// first's folders in its preflight. Run with and without create-only renames.
TEST(PluginPublishRace, AMarketplaceFolderSwappedForALinkNeverRedirectsItsFileOrRollback) {
  TempDir tmp;
  const std::string soul_id = *plugin_test::seal_river(tmp / "souls").soul_id;
  const fs::path victim = tmp / "victim";
  // What a redirected rollback could remove: an empty "plugins" (the Codex file's folder
  // below a swapped .agents) and an empty folder of its own.
  fs::create_directories(victim / "plugins");
  fs::create_directories(victim / "empty");
  write_bytes(victim / "keep.txt", "theirs");
  const auto victim_before = contents_of(victim);
  const char* const folders[] = {".agents", ".agents/plugins", ".claude-plugin", ".cursor-plugin"};
  std::map<std::string, int> outcomes;
  constexpr int ROUNDS_PER_FOLDER = 40;
  int round = 0;
  for (const char* folder : folders) {
    for (int i = 0; i < ROUNDS_PER_FOLDER; ++i, ++round) {
      SCOPED_TRACE(std::string(folder) + " round " + std::to_string(i));
      plugin_test::FaultReset reset;
      if (i % 2 == 1) os::fault::refuse_always(os::Call::RenameNoReplace, EINVAL);
      const fs::path out = tmp / ("out" + std::to_string(round));
      fs::create_directories(out);
      fs::create_directory_symlink(victim, out / "swap");
      {
        // The folders live for moments only: the swapper keeps close after them.
        const Swapper swapper(out / folder, out / "swap", static_cast<unsigned>(round), 1, 1);
        ASSERT_TRUE(swapper.started());
        for (const char* name : {"river", "river-two"}) {
          ++outcomes[outcome_of(plugin::build_plugin_create_only(
              soul_id, tmp / "souls", out, std::string_view(name), std::nullopt, "universal"))];
        }
      }
      ASSERT_EQ(contents_of(victim), victim_before);
    }
  }
  std::printf(
      "[ race     ] %d rounds of 2 builds against a marketplace-folder swapper (4 folders), "
      "outside folder untouched:%s\n",
      round, tally_of(outcomes).c_str());
}

// An installer standing for a marketplace step that fails (EIO): the publication rolls
// back.
kvr_core::Result<kvr_core::fs_tx::NewFileAt> failing_install(const os::File&, const fs::path&,
                                                             const fs::path&, std::string_view) {
  return kvr_core::fail(kvr_core::KvrError::io(EIO));
}

// Each removal of the plugin export, started with `a/b` (many files) inside what it
// removes, while a second thread moves `b` into my-documents at the first deletion inside
// it: no removal reaches my-documents, whose notes and photos all stay.
TEST_F(PluginPublish, AFolderMovedOutOfAnyRemovalTakesNothingOfItsNewPlace) {
  const fs::path docs = tmp_ / "my-documents";
  kvr_test::fill_my_documents(docs);
  const auto docs_before = contents_of(docs);
  const fs::path out = tmp_ / "out";
  struct Case {
    const char* name;
    // Makes the tree (returns the folder that holds a/b) and returns the removal.
    std::function<std::function<void()>(fs::path& tree)> prepare;
  };
  std::optional<plugin::PluginStage> stage;
  plugin::PluginBuildResult built;
  const Case cases[] = {
      {"rollback",
       [&](fs::path& tree) -> std::function<void()> {
         tree = staged();
         return [&] { EXPECT_FALSE(publish_with(failing_install)); };
       }},
      {"unpublish_plugin",
       [&](fs::path& tree) -> std::function<void()> {
         built = plugin::build_plugin_create_only(soul_id_, tmp_ / "souls", out, std::nullopt,
                                                  std::nullopt, "universal");
         EXPECT_TRUE(built.ok) << built.message;
         tree = *built.plugin_dir;
         return [&] { EXPECT_EQ(plugin::unpublish_plugin(*built.published), ""); };
       }},
      {"stage clean-up",
       [&](fs::path& tree) -> std::function<void()> {
         auto opened = plugin::open_plugin_stage(out);
         EXPECT_TRUE(opened);
         stage = std::move(opened).value();
         tree = stage->staging_path;
         return [&] { plugin::cleanup_plugin_stage(*stage); };
       }},
      {"clearing abandoned stages",
       [&](fs::path& tree) -> std::function<void()> {
         tree = out / "plugins/.kvr-plugin-stage-4242-7";
         fs::create_directories(tree);
         return [&] {
           if (auto look = plugin::look_into_plugins(out))
             plugin::clear_abandoned_plugin_stages(*look);
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    fs::path tree;
    const auto remove = c.prepare(tree);
    kvr_test::fill_many(tree / "a/b", 8000);
    {
      kvr_test::Mover mover(tree / "a", "b", docs);
      ASSERT_TRUE(mover.ready());
      remove();
      EXPECT_TRUE(mover.moved());
    }
    EXPECT_FALSE(fs::exists(tree));
    auto docs_after = contents_of(docs);
    EXPECT_EQ(docs_after.erase("b"), 1u);
    EXPECT_EQ(docs_after, docs_before);
    fs::remove_all(docs / "b");
    stage.reset();
  }
}

// The same removals while a folder from outside is exchanged, again and again, with the
// name being removed (for the abandoned stage, which nothing but its name and free lock
// identify, a link to that folder): the outside folder keeps every file wherever it
// stands when the swapper stops.
TEST_F(PluginPublish, AFolderSwappedInAtARemovedNameIsNeverEmptied) {
  const fs::path outside = tmp_ / "outside";
  kvr_test::fill_my_documents(outside);
  const auto outside_before = contents_of(outside);
  const fs::path pristine = tmp_ / "pristine-stage";
  fs::copy(staging(), pristine, fs::copy_options::recursive);
  const fs::path out = tmp_ / "out";
  constexpr int ROUNDS = 30;
  std::map<std::string, int> whole;  // rounds where the removal took all of ours
  for (const char* path : {"rollback", "unpublish_plugin", "stage clean-up", "clearing"}) {
    const std::string name = path;
    for (int round = 0; round < ROUNDS; ++round) {
      SCOPED_TRACE(name + " round " + std::to_string(round));
      fs::remove_all(root() / "plugins");
      fs::create_directories(root() / "plugins");
      fs::copy(pristine, staging(), fs::copy_options::recursive);
      fs::remove_all(out);
      fs::create_directories(out / "plugins");
      std::optional<plugin::PluginStage> stage;
      plugin::PluginBuildResult built;
      fs::path swapped;  // the name the swapper exchanges with the outside folder
      fs::path with = outside;
      if (name == "unpublish_plugin") {
        built = plugin::build_plugin_create_only(soul_id_, tmp_ / "souls", out, std::nullopt,
                                                 std::nullopt, "universal");
        ASSERT_TRUE(built.ok) << built.message;
        swapped = *built.plugin_dir;
      } else if (name == "stage clean-up") {
        auto opened = plugin::open_plugin_stage(out);
        ASSERT_TRUE(opened);
        stage = std::move(opened).value();
        swapped = stage->staging_path;
        kvr_test::fill_many(swapped / "sub", 20);
      } else if (name == "clearing") {
        swapped = out / "plugins/.kvr-plugin-stage-4242-7";
        kvr_test::fill_many(swapped / "sub", 20);
        with = out / "link";
        fs::create_directory_symlink(outside, with);
      } else {
        swapped = plugin_dir();  // appears at publication
      }
      {
        const Swapper swapper(swapped, with, static_cast<unsigned>(round), 100, 100);
        ASSERT_TRUE(swapper.started());
        if (name == "rollback") {
          EXPECT_FALSE(publish_with(failing_install));
        }
        if (name == "unpublish_plugin") (void)plugin::unpublish_plugin(*built.published);
        if (name == "stage clean-up") plugin::cleanup_plugin_stage(*stage);
        if (name == "clearing") {
          if (auto look = plugin::look_into_plugins(out))
            plugin::clear_abandoned_plugin_stages(*look);
        }
      }
      ASSERT_EQ(kvr_test::take_back_outside(outside, {swapped}, {swapped.parent_path()}),
                outside_before);
      whole[name] += !fs::exists(fs::symlink_status(swapped)) || fs::is_symlink(swapped);
      stage.reset();
    }
  }
  std::string tally;
  for (const auto& [name, count] : whole) tally += " " + name + " " + std::to_string(count) + ";";
  std::printf(
      "[ swap     ] %d rounds per removal against a swapper, outside kept; removed whole:%s\n",
      ROUNDS, tally.c_str());
}

}  // namespace
