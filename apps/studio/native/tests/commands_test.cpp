/*
 * Tests the command dispatcher through run on a ScriptedHost. It covers byte-exact name matching,
 * which commands run on a worker, the exact rejection texts for bad arguments, and whether
 * array-form drafts decode like object-form ones. It also checks the key order and compact form of
 * answer records. Rejections come back with rejected set and a plain text, while refusals and
 * cancellations are ordinary answer records. Several tests confirm that nothing touched storage by
 * checking that the host's data folder was never created.
 */
#include "kvr_studio/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio_test_support.hpp"

namespace kvr_studio_lib {
namespace {

using studio_test::keys_of;
using studio_test::parse_json;
using studio_test::run;
using studio_test::sample_draft;
using studio_test::TempDir;
using studio_test::with_draft;
namespace json = kvr_core::json;

// The exact core_info answer, compared byte for byte. It stays the same whatever arguments are
// passed.
const std::string CORE_INFO =
    "{\"name\":\"kvr-core\",\"version\":\"0.1.0\",\"schema\":\"quorvane.soul.v0\","
    "\"buildLabel\":\"desktop\",\"trustedInstaller\":false,\"coreReal\":true,"
    "\"claim\":\"KVR-sealed / hash-sealed — not a private-key signature\"}";

// Fixture whose host is rooted at temp/data. Commands that need no storage must leave that folder
// uncreated.
class CommandsTest : public ::testing::Test {
 protected:
  TempDir temp;
  // Declared after temp, so temp is built first and its path is ready when the host is
  // constructed.
  ScriptedHost host{temp / "data"};
};

TEST_F(CommandsTest, CoreInfoIgnoresItsArguments) {
  // Any JSON value is accepted, including a string, an array and null.
  for (const char* args : {"{}", "null", "[1,2]", "{\"draft\":5,\"x\":null}", "\"text\""}) {
    const auto out = run(host, "core_info", std::string(args));
    ASSERT_FALSE(out.rejected) << args;
    EXPECT_EQ(out.text, CORE_INFO);
  }
  // core_info never creates the data folder.
  EXPECT_FALSE(std::filesystem::exists(temp / "data"));
}

TEST_F(CommandsTest, NamesMatchByteForByte) {
  // Different case, surrounding spaces, a trailing newline, an empty name and near-miss names are
  // all unknown. The rejection text echoes the name exactly as given.
  for (const char* name : {"Core_info", "core_info ", " core_info", "CORE_INFO", "", "verify",
                           "author-soul", "core_info\n"}) {
    const auto out = run(host, name, std::string("{}"));
    ASSERT_TRUE(out.rejected) << name;
    EXPECT_EQ(out.text, "Command " + std::string(name) + " not found");
  }
}

// True for the three dialog commands listed and false for the others, including an unknown name.
TEST(RunsOnWorker, OnlyTheDialogCommands) {
  for (const char* name : {"verify_package", "export_plugin", "save_verification_card"}) {
    EXPECT_TRUE(runs_on_worker(name)) << name;
  }
  for (const char* name : {"core_info", "author_soul", "seal_soul", "verify_soul", "nope"}) {
    EXPECT_FALSE(runs_on_worker(name)) << name;
  }
}

// Edits a copy of the sample draft at a JSON pointer.
json::Value edited_draft(const char* pointer, const char* value_json) {
  json::Value draft = sample_draft();
  const json::Value::json_pointer where(pointer);
  // A null value_json removes the key by erasing the pointer's last token from its parent. For
  // example, "/identity/role" with nullptr removes role from identity; otherwise the parsed value
  // is set at the pointer.
  if (value_json == nullptr) {
    draft[where.parent_pointer()].erase(where.back());
  } else {
    draft[where] = parse_json(value_json);
  }
  return draft;
}

// One bad call: the command name, its whole args value and the exact rejection text expected.
struct RejectionCase {
  const char* command;
  json::Value args;
  std::string expected;
};

TEST_F(CommandsTest, ArgumentRejectionTexts) {
  // The eight draft fields, formatted as they appear in the unknown-field message.
  const std::string draft_keys =
      "`identity`, `relationship`, `axioms`, `refusals`, `exemplars`, `disciplines`, "
      "`signature`, `closure`";
  // Builds the shared prefix for rejections of the draft argument.
  const auto draft_arg = [](const char* command, const std::string& reason) {
    return "invalid args `draft` for command `" + std::string(command) + "`: " + reason;
  };
  // A whole draft in array form with one element too many.
  json::Value nine = json::Value::array();
  const json::Value whole = sample_draft();
  // Copies the draft's eight field values in iteration order and appends a ninth, giving the array
  // form one element too many.
  for (const auto& item : whole.items()) nine.push_back(item.value());
  nine.push_back("extra");

  // Empty args, an empty array and null all read as a missing draft key. A draft key that is
  // present but null is reported as a type error instead.
  const std::vector<RejectionCase> cases = {
      {"author_soul", parse_json("{}"),
       draft_arg("author_soul", "command author_soul missing required key draft")},
      {"author_soul", parse_json("[]"),
       draft_arg("author_soul", "command author_soul missing required key draft")},
      {"author_soul", parse_json("null"),
       draft_arg("author_soul", "command author_soul missing required key draft")},
      {"author_soul", with_draft(parse_json("null")),
       draft_arg("author_soul", "invalid type: null, expected struct AuthorDraft")},
      {"author_soul", with_draft(parse_json("\"x\"")),
       draft_arg("author_soul", "invalid type: string \"x\", expected struct AuthorDraft")},
      {"author_soul", with_draft(edited_draft("/identity/nickname", "\"Riv\"")),
       draft_arg("author_soul",
                 "unknown field `nickname`, expected one of `name`, `pronouns`, `namingLineage`, "
                 "`role`")},
      {"author_soul", with_draft(edited_draft("/extra", "1")),
       draft_arg("author_soul", "unknown field `extra`, expected one of " + draft_keys)},
      {"author_soul", with_draft(edited_draft("/exemplars/0/note", "\"n\"")),
       draft_arg("author_soul", "unknown field `note`, expected `context` or `output`")},
      {"author_soul", with_draft(edited_draft("/closure", nullptr)),
       draft_arg("author_soul", "missing field `closure`")},
      {"author_soul", with_draft(edited_draft("/identity/role", nullptr)),
       draft_arg("author_soul", "missing field `role`")},
      {"author_soul", with_draft(edited_draft("/exemplars", "{}")),
       draft_arg("author_soul", "invalid type: map, expected a sequence")},
      {"author_soul", with_draft(edited_draft("/exemplars", "[\"x\"]")),
       draft_arg("author_soul", "invalid type: string \"x\", expected struct AuthorExemplar")},
      {"author_soul", with_draft(edited_draft("/axioms", "[\"a\", 5]")),
       draft_arg("author_soul", "invalid type: integer `5`, expected a string")},
      {"author_soul", with_draft(edited_draft("/signature", "true")),
       draft_arg("author_soul", "invalid type: boolean `true`, expected a string")},
      {"author_soul", with_draft(edited_draft("/identity", "[\"a\", \"b\", \"c\"]")),
       draft_arg("author_soul",
                 "invalid length 3, expected struct AuthorIdentity with 4 elements")},
      {"author_soul", with_draft(parse_json("[]")),
       draft_arg("author_soul", "invalid length 0, expected struct AuthorDraft with 8 elements")},
      {"author_soul", with_draft(nine),
       draft_arg("author_soul", "invalid length 9, expected fewer elements in array")},
      {"seal_soul", parse_json("{}"),
       draft_arg("seal_soul", "command seal_soul missing required key draft")},
      {"seal_soul", json::Value::binary({1, 2, 3}),
       draft_arg("seal_soul",
                 "command seal_soul expected a value for key draft but the IPC call used a bytes "
                 "payload")},
      {"seal_soul", with_draft(edited_draft("/identity/nickname", "\"Riv\"")),
       draft_arg("seal_soul",
                 "unknown field `nickname`, expected one of `name`, `pronouns`, `namingLineage`, "
                 "`role`")},
      {"verify_soul", parse_json("{}"),
       "invalid args `soulId` for command `verify_soul`: command verify_soul missing required key "
       "soulId"},
      {"verify_soul", parse_json("{\"soulId\": -0}"),  // no fraction: the integer 0
       "invalid args `soulId` for command `verify_soul`: invalid type: integer `0`, expected a "
       "string"},
      {"verify_soul", parse_json("{\"soulId\": null}"),
       "invalid args `soulId` for command `verify_soul`: invalid type: null, expected a string"},
      {"verify_soul", parse_json("{\"soul_id\": \"soul_0123456789ab\"}"),
       "invalid args `soulId` for command `verify_soul`: command verify_soul missing required key "
       "soulId"},
      {"export_plugin", parse_json("{}"),
       "invalid args `soulId` for command `export_plugin`: command export_plugin missing required "
       "key soulId"},
      {"export_plugin", parse_json("{\"soulId\": \"soul_0123456789ab\", \"pluginName\": 5}"),
       "invalid args `pluginName` for command `export_plugin`: invalid type: integer `5`, expected "
       "a string"},
      {"save_verification_card", parse_json("{\"soulId\": 1.5}"),
       "invalid args `soulId` for command `save_verification_card`: invalid type: floating point "
       "`1.5`, "
       "expected a string"},
      {"save_verification_card", parse_json("{\"soulId\": []}"),
       "invalid args `soulId` for command `save_verification_card`: invalid type: sequence, "
       "expected a string"},
  };
  // Every case must be rejected with exactly the expected text. The args are printed in compact
  // form when a case fails.
  for (const auto& c : cases) {
    const auto out = run(host, c.command, c.args);
    EXPECT_TRUE(out.rejected) << c.command << " " << json::to_compact(c.args);
    EXPECT_EQ(out.text, c.expected);
  }
  // Nothing ran: no dialog, no storage.
  EXPECT_TRUE(host.opened().empty());
  // No case reached storage, so the data folder was never created.
  EXPECT_FALSE(std::filesystem::exists(temp / "data"));
}

// Builds the positional form of the sample draft. Identity becomes a four-element array of its
// field values, and each exemplar becomes [context, output].
TEST_F(CommandsTest, ArrayFormDecodesLikeObjectForm) {
  const json::Value object_form = sample_draft();
  json::Value array_form = json::Value::array();
  for (const auto& item : object_form.items()) {
    if (item.key() == "identity") {
      json::Value identity = json::Value::array();
      for (const auto& field : item.value().items()) identity.push_back(field.value());
      array_form.push_back(identity);
    } else if (item.key() == "exemplars") {
      json::Value exemplars = json::Value::array();
      for (const auto& e : item.value())
        exemplars.push_back(json::Value::array({e["context"], e["output"]}));
      array_form.push_back(exemplars);
    } else {
      array_form.push_back(item.value());
    }
  }
  // The object form's answer is the reference: both runs must produce identical text.
  const auto a = run(host, "author_soul", with_draft(object_form));
  const auto b = run(host, "author_soul", with_draft(array_form));
  ASSERT_FALSE(b.rejected) << b.text;
  EXPECT_EQ(a.text, b.text);
}

TEST_F(CommandsTest, ExtraArgumentKeysAreIgnored) {
  json::Value args = with_draft(sample_draft());
  // author_soul reads only draft, so an ill-typed soulId and an unrelated key do not cause a
  // rejection.
  args["soulId"] = 5;
  args["unrelated"] = json::Value::object();
  const auto out = run(host, "author_soul", args);
  ASSERT_FALSE(out.rejected) << out.text;
  EXPECT_EQ(out["ok"], true);
}

TEST_F(CommandsTest, AuthorSoulAnswersTheAuthorOutRecord) {
  const auto out = run(host, "author_soul", with_draft(sample_draft()));
  ASSERT_FALSE(out.rejected) << out.text;
  // The answer keys must appear in exactly this order.
  EXPECT_EQ(keys_of(out.record),
            (std::vector<std::string>{"ok", "refused", "message", "markdown", "errors", "warnings",
                                      "soulIdPreview", "bedrockHashPreview", "coreReal"}));
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["coreReal"], true);
  EXPECT_TRUE(out["soulIdPreview"].is_string());
  // Compact: no white space between tokens.
  EXPECT_EQ(out.text, json::to_compact(out.record));
}

TEST_F(CommandsTest, RefusedAuthoringIsAnAnswerWithNulls) {
  // The empty string passed to sample_draft produces a draft refused with "name is required".
  json::Value draft = sample_draft("");
  const auto out = run(host, "author_soul", with_draft(draft));
  ASSERT_FALSE(out.rejected);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["refused"], true);
  EXPECT_TRUE(out["soulIdPreview"].is_null());
  EXPECT_TRUE(out["bedrockHashPreview"].is_null());
  EXPECT_EQ(out["errors"][0], "REFUSED: name is required");
  // Refused previews are written as explicit nulls in their place just before coreReal, not
  // dropped from the record.
  EXPECT_NE(out.text.find("\"soulIdPreview\":null,\"bedrockHashPreview\":null,\"coreReal\":true}"),
            std::string::npos);
}

TEST_F(CommandsTest, DialogRecordsCarryEveryKeyInOrder) {
  // No dialog answer was queued, so the cancelled record is returned. It still carries every key,
  // with unset values as null, zero or an empty list.
  const auto verify = run(host, "verify_package", std::string("{}"));
  EXPECT_EQ(
      verify.text,
      "{\"ok\":false,\"cancelled\":true,\"verdict\":\"MISSING\",\"message\":\"No folder selected; "
      "nothing was verified.\",\"issues\":[],\"soulId\":null,\"bedrockHash\":null,"
      "\"genesisSha\":null,\"sealKind\":null,\"chainCount\":0,\"packageDir\":null,"
      "\"coreReal\":true}");
  // The soul id here is well formed. The answer is still the cancelled record, with every key in
  // order.
  const auto exported =
      run(host, "export_plugin", std::string("{\"soulId\":\"soul_0123456789ab\"}"));
  EXPECT_EQ(exported.text,
            "{\"ok\":false,\"refused\":false,\"cancelled\":true,\"message\":\"Export cancelled; no "
            "files were written.\",\"pluginDir\":null,\"bundleHash\":null,\"soulId\":null,"
            "\"coreReal\":true}");
}

}  // namespace
}  // namespace kvr_studio_lib
