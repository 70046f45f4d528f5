// Shared helpers of the studio command tests: a fresh temporary folder, running a
// command through the real handler with JSON in and JSON out, and a complete draft.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "kvr_core/json.hpp"
#include "kvr_core/os.hpp"
#include "kvr_studio/commands.hpp"
#include "kvr_studio/scripted_host.hpp"
#include "testutil.hpp"

namespace studio_test {

namespace fs = std::filesystem;
namespace json = kvr_core::json;

// A folder removed with everything in it at the end of the test.
class TempDir : public kvr_test::ScratchDir {
 public:
  TempDir() : ScratchDir("kvr-studio-test") {}
};

using kvr_test::read_bytes;
using kvr_test::write_bytes;

// What a command answered: the record (parsed back) or the rejection text.
struct Outcome {
  bool rejected = false;
  std::string text;    // rejection text, or the record's compact JSON
  json::Value record;  // the record when answered
  const json::Value& operator[](const char* key) const { return record.at(key); }
};

inline json::Value parse_json(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

inline Outcome run(kvr_studio_lib::Host& host, std::string_view name, const json::Value& args) {
  Outcome out;
  auto outcome = kvr_studio_lib::handle_command(name, args, host);
  if (auto* answer = std::get_if<kvr_studio_lib::CommandAnswer>(&outcome)) {
    out.text = answer->record_json;
    out.record = parse_json(answer->record_json);
  } else {
    out.rejected = true;
    out.text = std::get<kvr_studio_lib::CommandRejection>(outcome).text;
  }
  return out;
}

inline Outcome run(kvr_studio_lib::Host& host, std::string_view name,
                   const std::string& args_json) {
  return run(host, name, parse_json(args_json));
}

// The keys of a record, in order.
inline std::vector<std::string> keys_of(const json::Value& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// A complete draft that authors and seals (the River fixture); `name` varies the soul.
inline json::Value sample_draft(const std::string& name = "River") {
  json::Value draft = parse_json(kvr_test::read_bytes(KVR_RIVER_DRAFT_JSON));
  draft["identity"]["name"] = name;
  return draft;
}

inline json::Value with_draft(json::Value draft) {
  json::Value args = json::Value::object();
  args["draft"] = std::move(draft);
  return args;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Entries of a folder, or an empty list when it does not exist.
inline std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh application data folder and a scripted host over it.
class StudioTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path data = temp / "data";
  fs::path souls = data / "souls";
  kvr_studio_lib::ScriptedHost host{data};

  // Seals the sample draft; its soul id, or "" when sealing failed.
  std::string seal_sample() {
    const auto out = run(host, "seal_soul", with_draft(sample_draft()));
    EXPECT_EQ(out.record.value("ok", false), true) << out.text;
    return out.record.value("soulId", std::string());
  }
};

inline json::Value soul_args(const std::string& soul_id) {
  json::Value args = json::Value::object();
  args["soulId"] = soul_id;
  return args;
}

// Clears pending faults around each test that arms them.
struct FaultGuard {
  FaultGuard() { kvr_core::os::fault::reset(); }
  ~FaultGuard() { kvr_core::os::fault::reset(); }
};

}  // namespace studio_test
