// Outside input that must be refused with nothing written: dialog answers that would
// name another file than the one shown (a NUL byte cuts a path short at the system
// call, a decoded "/" walks out of the chosen folder), and plugin names that the
// claude-code host keeps for itself.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kvr_studio/verification.hpp"
#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

namespace fs = std::filesystem;
namespace json = kvr_core::json;
using studio_test::run;
using studio_test::sample_draft;
using studio_test::with_draft;

// Every path under root, folders included.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    paths.insert(entry.path().string());
  return paths;
}

const std::string NUL_PATH = DIALOG_PATH_HOLDS_NUL;
const std::string NOT_A_PATH = DIALOG_URL_NOT_A_PATH;

std::string reserved(const std::string& name, const std::string& why = "") {
  return "REFUSED: plugin name \"" + name + "\" is reserved by the claude-code host" + why +
         "; choose another plugin name";
}

class RefusedInputs : public studio_test::StudioTest {
 protected:
  void SetUp() override {
    id = seal_sample();
    ASSERT_FALSE(id.empty());
    fs::create_directories(chosen);
  }

  studio_test::Outcome ask(const std::string& command, DialogAnswer answer,
                           const json::Value& plugin_name = json::Value()) {
    host.clear();
    host.answer_next(std::move(answer));
    json::Value args = studio_test::soul_args(id);
    if (!plugin_name.is_null()) args["pluginName"] = plugin_name;
    return run(host, command, args);
  }

  std::string id;
  fs::path chosen = temp / "out" / "chosen";  // the folder the user sees in the dialog
};

TEST_F(RefusedInputs, DialogAnswersThatNameAnotherPlaceAreRejected) {
  const std::string in_chosen = "file://" + chosen.string() + "/";
  const std::string package = (souls / id).string();
  struct Case {
    const char* command;
    DialogAnswer answer;
  };
  const std::vector<std::pair<Case, std::string>> cases = {
      // Cut short, these would save "card", verify the real package, export into chosen.
      {{"save_verification_card",
        DialogPath{(chosen / "card").string() + std::string("\0.json", 6)}},
       NUL_PATH},
      {{"verify_package", DialogPath{package + std::string("\0/elsewhere", 11)}}, NUL_PATH},
      {{"export_plugin", DialogPath{chosen.string() + std::string("\0x", 2)}}, NUL_PATH},
      {{"save_verification_card", DialogUrl{in_chosen + "card%00.json"}}, NOT_A_PATH},
      // Decoded after the dot segments were resolved, these would lead out of chosen.
      {{"save_verification_card", DialogUrl{in_chosen + "..%2F..%2Fcard.json"}}, NOT_A_PATH},
      {{"save_verification_card", DialogUrl{in_chosen + "%2e%2e%2fcard.json"}}, NOT_A_PATH},
      {{"save_verification_card", DialogUrl{in_chosen + "sub%2Fcard.json"}}, NOT_A_PATH},
      {{"verify_package", DialogUrl{"file://" + souls.string() + "/x/..%2F" + id}}, NOT_A_PATH},
      {{"export_plugin", DialogUrl{in_chosen + "..%2F..%2F"}}, NOT_A_PATH},
  };
  const auto before = tree_of(temp.path());
  for (const auto& [c, text] : cases) {
    const auto out = ask(c.command, c.answer);
    EXPECT_TRUE(out.rejected) << c.command << " " << out.text;
    EXPECT_EQ(out.text, text) << c.command;
    EXPECT_EQ(tree_of(temp.path()), before) << c.command;
  }
}

TEST_F(RefusedInputs, ReservedPluginNamesAreRefusedBeforeExport) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Claude", reserved("claude")},
      {"claude code", reserved("claude-code")},
      {"Anthropic Helper", reserved("anthropic-helper", ": it begins with \"anthropic-\"")},
      {"CC Plugin River", reserved("cc-plugin-river", ": it begins with \"cc-plugin-\"")},
      {"The Official Claude",
       reserved("the-official-claude", ": it puts \"official\" beside \"claude\"")},
      {"AnthropicOfficial", reserved("anthropic-official", ": it begins with \"anthropic-\"")},
  };
  const auto before = tree_of(temp.path());
  for (const auto& [name, message] : cases) {
    const auto out = ask("export_plugin", DialogPath{chosen.string()}, name);
    ASSERT_FALSE(out.rejected) << out.text;
    EXPECT_EQ(out["refused"], true) << name;
    EXPECT_EQ(out["message"], message) << name;
    EXPECT_EQ(tree_of(temp.path()), before) << name;
  }
  // Without a plugin name the soul's own name is the one checked.
  const auto sealed = run(host, "seal_soul", with_draft(sample_draft("Claude")));
  ASSERT_EQ(sealed["ok"], true) << sealed.text;
  id = sealed["soulId"].get<std::string>();
  const auto by_soul_name = ask("export_plugin", DialogPath{chosen.string()});
  EXPECT_EQ(by_soul_name["message"], reserved("claude"));
  EXPECT_TRUE(fs::is_empty(chosen));
}

// A name that gives no plugin name is refused in the core's words before the folder
// picker opens: no folder could make it work.
TEST_F(RefusedInputs, PluginNamesTheCoreRefusesAskForNoFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"光の川", "REFUSED: plugin name must contain at least one ASCII letter or digit"},
      {"", "REFUSED: plugin name must contain at least one ASCII letter or digit"},
      {std::string(65, 'a'),
       "REFUSED: plugin name must be 64 characters or fewer after normalization"},
      {"Claude", reserved("claude")},
  };
  const auto before = tree_of(temp.path());
  for (const auto& [name, message] : cases) {
    const auto out = ask("export_plugin", DialogPath{chosen.string()}, name);
    ASSERT_FALSE(out.rejected) << out.text;
    EXPECT_EQ(out["refused"], true) << name;
    EXPECT_EQ(out["message"], message) << name;
    EXPECT_TRUE(host.opened().empty()) << name;
    EXPECT_EQ(tree_of(temp.path()), before) << name;
  }
  // A name the core turns into a plugin name goes on to the picker.
  const auto out = ask("export_plugin", std::nullopt, "Hikari no Kawa");
  EXPECT_EQ(out["cancelled"], true) << out.text;
  EXPECT_EQ(host.opened().size(), 1u);
}

TEST_F(RefusedInputs, NamesBesideTheReservedOnesExport) {
  for (const std::string name : {"Claudette", "My Claude", "Official River Claude"}) {
    const fs::path folder = temp / name;
    fs::create_directories(folder);
    const auto out = ask("export_plugin", DialogPath{folder.string()}, name);
    ASSERT_FALSE(out.rejected) << out.text;
    EXPECT_EQ(out["ok"], true) << name << ": " << out["message"];
  }
}

}  // namespace
}  // namespace kvr_studio_lib
