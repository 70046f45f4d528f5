/*
 * Checks answer_request, which checks the token, runs a command through a replaceable runner, and
 * turns its outcome into the reply text. That includes anything the runner throws. Runners that
 * throw stand in for failing commands. Replies are parsed back, so records are compared rather
 * than strings.
 */
#include "command_job.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvr_studio/scripted_host.hpp"

namespace kvr_studio::shell {
namespace {

using kvr_core::json::Value;
using kvr_studio_lib::CommandOutcome;
using kvr_studio_lib::Host;

constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";
constexpr const char* NO_MEMORY = "REFUSED: not enough memory to finish the command";
constexpr const char* UNEXPECTED = "REFUSED: the command stopped on an unexpected internal failure";

// Builds a request from text fields with no byte payload. The token defaults to the one each call
// expects.
IpcMessage request(std::string cmd, std::string args = "{}", std::string token = TOKEN) {
  return IpcMessage{std::move(token), std::move(cmd), std::move(args), {}};
}

// A reply that does not parse fails the test and yields an empty value, so the checks after it
// fail instead of crashing.
Value reply(const std::string& text) {
  auto parsed = kvr_core::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(parsed).value() : Value();
}

// A runner that throws, with a label for the trace.
struct Thrown {
  const char* what;
  CommandRunner run;
};
const Thrown OUT_OF_MEMORY{
    "bad_alloc",
    [](std::string_view, const Value&, Host&) -> CommandOutcome { throw std::bad_alloc(); }};
const Thrown RUNTIME_ERROR{"runtime_error",
                           [](std::string_view, const Value&, Host&) -> CommandOutcome {
                             throw std::runtime_error("boom");
                           }};
// Throws a value outside the std::exception hierarchy, which must still end in a reply.
const Thrown NOT_AN_EXCEPTION{
    "an int", [](std::string_view, const Value&, Host&) -> CommandOutcome { throw 7; }};

class AnswerRequest : public ::testing::Test {
 protected:
  kvr_studio_lib::ScriptedHost host{"/nonexistent/kvr-command-job-test"};
};

// Commands whose answer record can say it was refused get the failure text inside that record,
// with ok set to false. verify_package and verify_soul mark the failure as a FAILED verdict
// instead of a refused flag.
TEST_F(AnswerRequest, AFailureInTheCommandIsItsRefusalInItsOwnRecord) {
  struct Case {
    const char* cmd;
    Thrown thrown;
    const char* message;
    const char* refused_key;  // the record's key that says it was refused
    Value refused_value;
  };
  const std::vector<Case> cases = {
      {"export_plugin", OUT_OF_MEMORY, NO_MEMORY, "refused", true},
      {"seal_soul", OUT_OF_MEMORY, NO_MEMORY, "refused", true},
      {"author_soul", RUNTIME_ERROR, UNEXPECTED, "refused", true},
      {"verify_package", OUT_OF_MEMORY, NO_MEMORY, "verdict", "FAILED"},
      {"verify_soul", NOT_AN_EXCEPTION, UNEXPECTED, "verdict", "FAILED"},
      {"save_verification_card", RUNTIME_ERROR, UNEXPECTED, "refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " throwing " + c.thrown.what);
    const Value answer = reply(answer_request(request(c.cmd), TOKEN, host, c.thrown.run));
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"]["message"], c.message);
    EXPECT_EQ(answer["answer"][c.refused_key], c.refused_value);
    EXPECT_EQ(answer["answer"]["ok"], false);
  }
}

TEST_F(AnswerRequest, ACommandWithoutARefusalRecordIsRejectedWithTheRefusalText) {
  // core_info has no such record, so the failure comes back as a rejection. The expected text is
  // chosen by which runner threw.
  for (const Thrown& thrown : {OUT_OF_MEMORY, RUNTIME_ERROR}) {
    SCOPED_TRACE(thrown.what);
    const Value rejected = reply(answer_request(request("core_info"), TOKEN, host, thrown.run));
    EXPECT_EQ(rejected,
              Value::parse(std::string(R"({"rejected":")") +
                           (thrown.run == OUT_OF_MEMORY.run ? NO_MEMORY : UNEXPECTED) + "\"}"));
  }
  // The constant reply for running out of memory matches the rejection built on the spot.
  EXPECT_EQ(reply(std::string(OUT_OF_MEMORY_REPLY)),
            Value::parse(std::string(R"({"rejected":")") + NO_MEMORY + "\"}"));
}

TEST_F(AnswerRequest, TheCommandGetsItsNameAndArgumentsAndItsAnswerIsTheReply) {
  // Static so that the captureless runner can record its calls. Cleared in case the test runs more
  // than once in a process.
  static std::vector<std::string> seen;
  seen.clear();
  const CommandRunner recording = [](std::string_view name, const Value& args,
                                     Host&) -> CommandOutcome {
    seen.push_back(std::string(name) + " " + kvr_core::json::to_compact(args));
    return kvr_studio_lib::CommandAnswer{R"({"ok":true})"};
  };
  EXPECT_EQ(answer_request(request("export_plugin", R"({"soulId":"s","pluginName":null})"), TOKEN,
                           host, recording),
            R"({"answer":{"ok":true}})");
  // Refused before any command runs.
  EXPECT_EQ(
      reply(answer_request(request("export_plugin", "{}", "guessed"), TOKEN, host, recording)),
      Value::parse(
          R"({"rejected":"IPC request refused: it does not come from the app's own page"})"));
  // The single entry shows that the request with the guessed token never reached the runner.
  EXPECT_EQ(seen, std::vector<std::string>{R"(export_plugin {"soulId":"s","pluginName":null})"});
}

// Without a runner the default handler answers. Names match exactly, case included, so Core_info
// is not found.
TEST_F(AnswerRequest, TheRealHandlerAnswersThroughTheJob) {
  const Value answer = reply(answer_request(request("core_info"), TOKEN, host));
  EXPECT_EQ(answer["answer"]["name"], "kvr-core");
  EXPECT_EQ(reply(answer_request(request("Core_info"), TOKEN, host)),
            Value::parse(R"({"rejected":"Command Core_info not found"})"));
}

}  // namespace
}  // namespace kvr_studio::shell
