/*
 * Tests the IPC envelope. take_ipc_message copies a message's properties out of a source, and
 * read_ipc_message turns them into a command with parsed arguments or into a refusal. reply_text
 * wraps a command's outcome, and ipc_user_script and new_session_token build the page's side. The
 * checks run in a fixed order: token first, then shape and size, then the JSON reader. The tests
 * pin down that order as well as each refusal's exact text.
 */
#include "ipc_envelope.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kvr_studio::shell {
namespace {

// Shaped like a session token: 32 lowercase hex characters.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";
constexpr const char* NOT_FROM_PAGE =
    "IPC request refused: it does not come from the app's own page";

// Each property may be absent, and bytes is absent unless given.
IpcMessage message(std::optional<std::string> token, std::optional<std::string> cmd,
                   std::optional<std::string> args, std::optional<std::string> bytes = {}) {
  return IpcMessage{std::move(token), std::move(cmd), std::move(args), std::move(bytes)};
}

// Returns the refusal's text, or a marker showing the message was read as a request, for use in
// comparisons and failure messages.
std::string refusal(const std::variant<IpcRequest, IpcRefusal>& read) {
  const auto* r = std::get_if<IpcRefusal>(&read);
  return r ? r->text : "<request>";
}

TEST(ReadIpcMessage, TakesTheCommandAndItsArguments) {
  auto read =
      read_ipc_message(message(TOKEN, "author_soul", R"({"draft":{"a":[1,2]},"x":null})"), TOKEN);
  ASSERT_TRUE(std::holds_alternative<IpcRequest>(read)) << refusal(read);
  const auto& request = std::get<IpcRequest>(read);
  EXPECT_EQ(request.cmd, "author_soul");
  EXPECT_EQ(kvr_core::json::to_compact(request.args), R"({"draft":{"a":[1,2]},"x":null})");
}

// The name holds a NUL byte and is 11 bytes long. It must come back whole, not cut off at the NUL.
TEST(ReadIpcMessage, KeepsEveryByteOfTheName) {
  std::string name("core_info\0x", 11);
  auto read = read_ipc_message(message(TOKEN, name, "{}"), TOKEN);
  ASSERT_TRUE(std::holds_alternative<IpcRequest>(read));
  EXPECT_EQ(std::get<IpcRequest>(read).cmd, name);
}

// An absent token, an empty one, an unrelated one, and the right token plus a trailing space are
// all refused the same way. Only an exact match passes.
TEST(ReadIpcMessage, RefusesMessagesWithoutTheSessionToken) {
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>(""),
                            std::optional<std::string>("guessed"),
                            std::optional<std::string>(std::string(TOKEN) + " ")}) {
    EXPECT_EQ(refusal(read_ipc_message(message(token, "core_info", "{}"), TOKEN)), NOT_FROM_PAGE);
  }
}

// A missing command, missing arguments with no bytes, and arguments together with bytes are each
// malformed.
TEST(ReadIpcMessage, RefusesMalformedMessages) {
  const std::string malformed = "IPC request refused: malformed message";
  EXPECT_EQ(refusal(read_ipc_message(message(TOKEN, {}, "{}"), TOKEN)), malformed);
  EXPECT_EQ(refusal(read_ipc_message(message(TOKEN, "core_info", {}), TOKEN)), malformed);
  EXPECT_EQ(refusal(read_ipc_message(message(TOKEN, "core_info", "{}", "AA=="), TOKEN)), malformed);
}

// 200 opening brackets nest deeper than the JSON reader allows, and the reader's own error text
// reaches the refusal.
TEST(ReadIpcMessage, ArgumentsThatDoNotReadAreRefusedWithTheReadersText) {
  std::string deep(200, '[');
  auto text = refusal(read_ipc_message(message(TOKEN, "author_soul", deep), TOKEN));
  EXPECT_NE(text.find("recursion limit exceeded"), std::string::npos) << text;
}

// The bytes property carries base64 text. The arguments become a binary value holding 1, 2 and
// 255, not JSON.
TEST(ReadIpcMessage, ABytePayloadBecomesABinaryValue) {
  auto read = read_ipc_message(message(TOKEN, "seal_soul", {}, "AQL/"), TOKEN);
  ASSERT_TRUE(std::holds_alternative<IpcRequest>(read)) << refusal(read);
  const auto& args = std::get<IpcRequest>(read).args;
  ASSERT_TRUE(args.is_binary());
  const std::vector<std::uint8_t>& bytes = args.get_binary();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 255}));
}

TEST(ReadIpcMessage, RefusesAnOversizedRequestUnread) {
  const std::size_t limit = kvr_studio_lib::MAX_REQUEST_BYTES;
  const std::string oversized = "IPC request refused: the request is larger than 528384 bytes";
  EXPECT_EQ(kvr_studio_lib::oversized_request_text(), oversized);
  // Text that would not read as JSON shows that the size decides before the reader runs.
  const std::string unreadable = "[" + std::string(limit, 'x');
  const std::string cmd = "author_soul";
  struct Case {
    IpcMessage message;
    bool refused_for_size;
  };
  // A command that alone is over the limit is refused too. So is a byte payload of limit
  // characters, which with the 9 bytes of seal_soul goes over it.
  const Case cases[] = {
      {message(TOKEN, cmd, unreadable.substr(0, limit - cmd.size())), false},
      {message(TOKEN, cmd, unreadable.substr(0, limit - cmd.size() + 1)), true},
      {message(TOKEN, std::string(limit + 1, 'c'), "{}"), true},
      {message(TOKEN, "seal_soul", {}, std::string(limit, 'A')), true},
  };
  for (const auto& c : cases) {
    const std::string text = refusal(read_ipc_message(c.message, TOKEN));
    EXPECT_EQ(text == oversized, c.refused_for_size) << text;
  }
  // The token is checked first: a stranger learns nothing about sizes.
  EXPECT_EQ(refusal(read_ipc_message(message("guessed", cmd, unreadable), TOKEN)), NOT_FROM_PAGE);
}

// A message whose string properties have a stated length, recording what was copied.
class FakeSource final : public IpcMessageSource {
 public:
  // text is what text() returns, while units is the length string_units reports; the two may
  // differ.
  struct Property {
    std::string text;
    std::size_t units;
  };
  explicit FakeSource(std::map<std::string, Property> properties)
      : properties_(std::move(properties)) {}
  // Reports only the stated length and never copies, so a test can see which properties were read
  // in full.
  std::optional<std::size_t> string_units(const char* name) override {
    auto it = properties_.find(name);
    if (it == properties_.end()) return std::nullopt;
    return it->second.units;
  }
  // Every full copy is recorded by name.
  std::string text(const char* name) override {
    copied.insert(name);
    return properties_.at(name).text;
  }
  std::set<std::string> copied;

 private:
  std::map<std::string, Property> properties_;
};

// A property whose stated length is its real one.
FakeSource::Property text(std::string value) {
  std::size_t units = value.size();
  return {std::move(value), units};
}

TEST(TakeIpcMessage, ChecksTheTokenTheShapeAndTheSizeBeforeCopyingAnythingElse) {
  const std::size_t limit = kvr_studio_lib::MAX_REQUEST_BYTES;
  const std::string malformed = "IPC request refused: malformed message";
  const std::string oversized = kvr_studio_lib::oversized_request_text();
  // A huge length on a short text: only the stated length can refuse it.
  const FakeSource::Property huge{"{}", limit};
  struct Case {
    const char* what;
    std::map<std::string, FakeSource::Property> properties;
    std::string refusal;  // empty: taken
    std::set<std::string> copied;
  };
  // The token's stated length is compared before the token is copied, so a token of the wrong
  // length is never read. With cmd x, a stated limit for args puts the total one byte over, so the
  // message is refused for size without copying cmd or args.
  const std::vector<Case> cases = {
      {"no token", {{"cmd", text("core_info")}, {"args", huge}}, NOT_FROM_PAGE, {}},
      {"a token of another length",
       {{"token", {std::string(TOKEN), limit}}, {"cmd", text("core_info")}, {"args", huge}},
       NOT_FROM_PAGE,
       {}},
      {"a wrong token of the right length",
       {{"token", text(std::string(32, 'f'))}, {"cmd", text("core_info")}, {"args", huge}},
       NOT_FROM_PAGE,
       {"token"}},
      {"no command", {{"token", text(TOKEN)}, {"args", huge}}, malformed, {"token"}},
      {"arguments and bytes",
       {{"token", text(TOKEN)}, {"cmd", text("x")}, {"args", text("{}")}, {"bytes", text("")}},
       malformed,
       {"token"}},
      {"too long",
       {{"token", text(TOKEN)}, {"cmd", text("x")}, {"args", huge}},
       oversized,
       {"token"}},
      {"within the limit",
       {{"token", text(TOKEN)}, {"cmd", text("core_info")}, {"args", text("{}")}},
       "",
       {"token", "cmd", "args"}},
  };
  // A fresh source for each case keeps each record of copies separate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSource source(c.properties);
    auto taken = take_ipc_message(source, TOKEN);
    const auto* refused = std::get_if<IpcRefusal>(&taken);
    EXPECT_EQ(refused ? refused->text : "", c.refusal);
    EXPECT_EQ(source.copied, c.copied);
  }
}

// Taking and reading compose: the copied message reads as a request with binary arguments.
TEST(TakeIpcMessage, WhatItTakesReadsAsTheRequest) {
  FakeSource source({{"token", text(TOKEN)}, {"cmd", text("seal_soul")}, {"bytes", text("AQL/")}});
  auto taken = take_ipc_message(source, TOKEN);
  ASSERT_TRUE(std::holds_alternative<IpcMessage>(taken));
  auto read = read_ipc_message(std::get<IpcMessage>(taken), TOKEN);
  ASSERT_TRUE(std::holds_alternative<IpcRequest>(read)) << refusal(read);
  EXPECT_EQ(std::get<IpcRequest>(read).cmd, "seal_soul");
  EXPECT_TRUE(std::get<IpcRequest>(read).args.is_binary());
}

// The answer's JSON goes inside answer unchanged, null fields included.
TEST(ReplyText, AnswersCarryTheRecordAsItIs) {
  kvr_studio_lib::CommandOutcome answer = kvr_studio_lib::CommandAnswer{R"({"ok":true,"n":null})"};
  EXPECT_EQ(reply_text(answer), R"({"answer":{"ok":true,"n":null}})");
}

// Quotes, backslashes and the newline are escaped, while the non-ASCII UTF-8 bytes pass through as
// they are.
TEST(ReplyText, RejectionsCarryTheTextAsAJsonString) {
  kvr_studio_lib::CommandOutcome rejected = kvr_studio_lib::CommandRejection{
      "invalid args `draft` for command `x`: \"q\"\n\\ \xE2\x80\x94"};
  EXPECT_EQ(
      reply_text(rejected),
      "{\"rejected\":\"invalid args `draft` for command `x`: \\\"q\\\"\\n\\\\ \xE2\x80\x94\"}");
}

TEST(IpcUserScript, BindsTheHandlerAndTokenAsLiterals) {
  std::string script = ipc_user_script("kvr", TOKEN);
  EXPECT_NE(script.find("handlers[\"kvr\"]"), std::string::npos);
  EXPECT_NE(script.find(std::string("const token = \"") + TOKEN + "\";"), std::string::npos);
  EXPECT_NE(script.find("__KVR_IPC__"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos) << "a marker was left";
  // The page's side refuses an oversized request before posting it, with the same text.
  EXPECT_NE(script.find("> 528384) {"), std::string::npos);
  EXPECT_NE(script.find("reject(\"" + kvr_studio_lib::oversized_request_text() + "\")"),
            std::string::npos);
}

// Two calls must differ, and each result uses only the 32 characters' hex alphabet.
TEST(SessionToken, IsFreshHexEachTime) {
  std::string a = new_session_token();
  std::string b = new_session_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kvr_studio::shell
