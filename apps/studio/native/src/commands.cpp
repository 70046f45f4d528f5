/*
 * Turns a named command with its JSON arguments into an outcome for the shell. handle_command
 * refills a memory reserve and calls dispatch, which picks the handler by exact name. It turns an
 * out-of-memory exception into the refusal record that refused_outcome shapes for that command.
 * Handlers read their arguments through lookup-based helpers and resolve storage through the host;
 * some ask the user for a folder or file before calling the studio's operations. Argument, storage
 * and path failures come back as CommandRejection, while refusals and cancellations of the
 * operation itself come back as the command's own answer record.
 */
#include "kvr_studio/commands.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "kvr_core/allocator.hpp"
#include "kvr_core/error.hpp"
#include "kvr_core/result.hpp"
#include "kvr_core/text.hpp"
#include "kvr_studio/authoring.hpp"
#include "kvr_studio/cards.hpp"
#include "kvr_studio/export.hpp"
#include "kvr_studio/records.hpp"
#include "kvr_studio/seal.hpp"
#include "kvr_studio/storage.hpp"
#include "kvr_studio/verification.hpp"

namespace kvr_studio_lib {

namespace json = kvr_core::json;
using kvr_core::fail;
using kvr_core::KvrError;
using kvr_core::refusal;
using kvr_core::Result;

namespace {

KvrError argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return KvrError::message("invalid args `" + std::string(key) + "` for command `" +
                           std::string(command) + "`: " + std::string(reason));
}

// The shell hands raw request bytes over as a binary value: no key can be read from it.
KvrError bytes_payload(std::string_view command, std::string_view key) {
  return argument_error(command, key,
                        "command " + std::string(command) + " expected a value for key " +
                            std::string(key) + " but the IPC call used a bytes payload");
}

// The argument's value, or the missing-key rejection.
Result<const json::Value*> lookup(const json::Value& args, std::string_view command,
                                  std::string_view key) {
  // A bytes payload is refused outright. Any other non-object, such as an array, has no keys and
  // so ends in the missing-key rejection.
  if (args.is_binary()) return fail(bytes_payload(command, key));
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) return &*it;
  }
  return fail(argument_error(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key)));
}

Result<std::string> take_text(const json::Value& args, std::string_view command,
                              std::string_view key) {
  KVR_ASSIGN(const json::Value* value, lookup(args, command, key));
  if (!value->is_string()) {
    return fail(argument_error(
        command, key,
        "invalid type: " + json::describe_unexpected(*value) + ", expected a string"));
  }
  return value->get<std::string>();
}

// Absent and null both mean that no text is given.
Result<std::optional<std::string>> take_optional_text(const json::Value& args,
                                                      std::string_view command,
                                                      std::string_view key) {
  if (args.is_binary()) return fail(bytes_payload(command, key));
  // Unlike lookup, arguments that are not an object count here as giving no text rather than as an
  // error.
  if (!args.is_object()) return std::optional<std::string>();
  auto it = args.find(std::string(key));
  // For example {"pluginName": null} and {} both give no text, while {"pluginName": 3} is refused
  // as the wrong type.
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return fail(argument_error(
        command, key, "invalid type: " + json::describe_unexpected(*it) + ", expected a string"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<AuthorDraft> take_draft(const json::Value& args, std::string_view command) {
  KVR_ASSIGN(const json::Value* value, lookup(args, command, "draft"));
  auto draft = decode_author_draft(*value);
  // Decoding errors are reported under the key draft, with the decoder's own text as the reason.
  if (!draft) return fail(argument_error(command, "draft", draft.error().text()));
  return std::move(draft).value();
}

template <typename Record>
CommandOutcome answer(const Record& record) {
  // Serialises the record with record_json. Unlike rejection, this is a normal answer, and any
  // refusal is carried in the record's own fields.
  return CommandAnswer{record_json(record)};
}

CommandOutcome rejection(const KvrError& error) { return CommandRejection{error.text()}; }

CommandOutcome author_soul(const json::Value& args) {
  auto draft = take_draft(args, "author_soul");
  if (!draft) return rejection(draft.error());
  return answer(author_in(*draft));
}

CommandOutcome seal_soul(const json::Value& args, Host& host) {
  auto draft = take_draft(args, "seal_soul");
  if (!draft) return rejection(draft.error());
  auto storage = app_souls_dir(host);
  if (!storage) return rejection(storage.error());
  return CommandAnswer{seal_answer_in(*storage, *draft)};
}

CommandOutcome verify_soul(const json::Value& args, Host& host) {
  auto soul_id = take_text(args, "verify_soul", "soulId");
  if (!soul_id) return rejection(soul_id.error());
  auto storage = app_souls_dir(host);
  if (!storage) return rejection(storage.error());
  return answer(verify_soul_in(*storage, *soul_id));
}

CommandOutcome verify_package(Host& host) {
  const DialogAnswer picked = host.choose_folder({"Choose a sealed soul folder", false});
  // Backing out of the dialog is answered with the cancelled verification record, not a rejection.
  if (!picked) return answer(verify_cancelled());
  auto folder = path_from_dialog(*picked);
  if (!folder) return rejection(folder.error());
  return answer(verify_package_in(*folder));
}

CommandOutcome export_plugin(const json::Value& args, Host& host) {
  auto soul_id = take_text(args, "export_plugin", "soulId");
  if (!soul_id) return rejection(soul_id.error());
  auto plugin_name = take_optional_text(args, "export_plugin", "pluginName");
  if (!plugin_name) return rejection(plugin_name.error());
  // No folder choice can make a name the core refuses work: refuse it before asking.
  if (*plugin_name) {
    if (auto refused = export_plugin_name_refusal(**plugin_name)) {
      return answer(export_refusal(std::move(*refused)));
    }
  }

  const DialogAnswer picked =
      host.choose_folder({"Choose an empty folder for the universal plugin bundle", true});
  if (!picked) {
    // Nothing is resolved or created when the user backs out, not even storage.
    ExportOut out;
    out.cancelled = true;
    out.message = "Export cancelled; no files were written.";
    return answer(out);
  }
  auto storage = app_souls_dir(host);
  if (!storage) return rejection(storage.error());
  auto destination = path_from_dialog(*picked);
  if (!destination) return rejection(destination.error());
  return CommandAnswer{export_answer_in(*storage, *destination, *soul_id, *plugin_name)};
}

CommandOutcome save_verification_card(const json::Value& args, Host& host) {
  auto soul_id = take_text(args, "save_verification_card", "soulId");
  if (!soul_id) return rejection(soul_id.error());
  auto storage = app_souls_dir(host);
  if (!storage) return rejection(storage.error());

  // The card is built before the user is asked anything: a card that cannot be made is
  // refused without a dialog.
  auto card = verification_card_in(*storage, *soul_id);
  // A card that cannot be built becomes a refused card record rather than a rejection, the same
  // record shape as a failed save below.
  if (!card) return answer(card_refusal(refusal(card.error().text())));

  const DialogAnswer picked = host.save_file("Save KVR verification card",
                                             *soul_id + "-verification.json", {"JSON", "json"});
  if (!picked) {
    CardOut out;
    out.cancelled = true;
    out.message = "Save cancelled; no file was written.";
    return answer(out);
  }
  auto destination = path_from_dialog(*picked);
  if (!destination) return rejection(destination.error());
  // The card is written exactly as built above. atomic_create refuses an existing destination
  // rather than overwrite it.
  auto created = atomic_create(*destination, *card);
  if (!created) return answer(card_refusal(refusal(created.error().text())));

  CardOut out;
  out.ok = true;
  out.message = "Verification card written atomically after a fresh kvr-core verification.";
  out.saved_path = kvr_core::text::display_path(*destination);
  return answer(out);
}

}  // namespace

namespace {

CommandOutcome dispatch(std::string_view name, const json::Value& args, Host& host) {
  // Names match byte for byte: no case folding, trimming or aliases.
  if (name == "core_info") return CommandAnswer{core_info_json()};
  if (name == "author_soul") return author_soul(args);
  if (name == "seal_soul") return seal_soul(args, host);
  if (name == "verify_soul") return verify_soul(args, host);
  if (name == "verify_package") return verify_package(host);
  if (name == "export_plugin") return export_plugin(args, host);
  if (name == "save_verification_card") return save_verification_card(args, host);
  // An unknown name gets this plain rejection; so does a known one that differs in any byte, for
  // example "Core_Info".
  return CommandRejection{"Command " + std::string(name) + " not found"};
}

}  // namespace

CommandOutcome handle_command(std::string_view name, const json::Value& args, Host& host) {
  // Memory can run out anywhere in a command; what it had made is gone by the time the
  // exception gets here (each path removes what it made), and what it held is freed, so
  // the small refusal can be built. A reserve given out to the last unwinding comes back
  // first.
  kvr_core::refill_memory_reserve();
  try {
    return dispatch(name, args, host);
  } catch (const std::bad_alloc&) {
    // The command name decides which record shape the refusal takes; see refused_outcome.
    return refused_outcome(name, refusal(OUT_OF_MEMORY));
  }
}

CommandOutcome refused_outcome(std::string_view name, std::string message) {
  // The message goes into both errors and message, so an author refusal has the shape of a draft
  // with exactly one error.
  if (name == "author_soul") {
    AuthorOut out;
    out.errors = {message};
    out.message = std::move(message);
    return answer(out);
  }
  if (name == "seal_soul") return answer(seal_refusal(std::move(message)));
  // Both verification commands share one failure record, with the verdict FAILED.
  if (name == "verify_soul" || name == "verify_package") {
    return answer(verify_failure("FAILED", std::move(message)));
  }
  if (name == "export_plugin") return answer(export_refusal(std::move(message)));
  if (name == "save_verification_card") return answer(card_refusal(std::move(message)));
  // Names without their own record shape, unknown ones included, get a plain rejection.
  return CommandRejection{std::move(message)};
}

bool runs_on_worker(std::string_view name) {
  // True for exactly three commands: verify_package, export_plugin and save_verification_card.
  // Every other name, unknown ones included, gives false.
  return name == "verify_package" || name == "export_plugin" || name == "save_verification_card";
}

}  // namespace kvr_studio_lib
