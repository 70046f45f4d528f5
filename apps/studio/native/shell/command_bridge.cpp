#include "command_bridge.hpp"

#include <optional>
#include <utility>

#include "ipc_envelope.hpp"
#include "kvr_studio/commands.hpp"
#include "main_loop.hpp"

namespace kvr_studio::shell {
namespace {

// Enough for a dialog on screen and a command still busy on another worker.
constexpr int WORKER_THREADS = 4;

// A string property of the message, with every byte (a NUL stays in the text, so that
// "core_info\0x" cannot pass for "core_info").
std::optional<std::string> string_property(JSCValue* message, const char* name) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::optional<std::string> text;
  if (value != nullptr && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    text = std::string(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

IpcMessage read_message(JSCValue* message) {
  return IpcMessage{string_property(message, "token"), string_property(message, "cmd"),
                    string_property(message, "args"), string_property(message, "bytes")};
}

}  // namespace

struct CommandBridge::WorkerJob {
  IpcRequest request;
  WebKitScriptMessageReply* reply;  // one reference, released after replying
  std::string reply_text;
};

CommandBridge::CommandBridge(kvr_studio_lib::Host& host, std::string token)
    : host_(host), token_(std::move(token)) {
  pool_ = g_thread_pool_new(run_worker_job, this, WORKER_THREADS, FALSE, nullptr);
}

CommandBridge::~CommandBridge() { drain(); }

void CommandBridge::drain() {
  if (pool_ == nullptr) return;
  g_thread_pool_free(pool_, TRUE, TRUE);
  pool_ = nullptr;
}

void CommandBridge::send_reply(WebKitScriptMessageReply* reply, const std::string& text) {
  // The value is copied into the page's context; any context serves to build it.
  static JSCContext* const VALUES = jsc_context_new();
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(VALUES, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void CommandBridge::deliver(JSCValue* message, WebKitScriptMessageReply* reply,
                            bool from_app_page) {
  auto read = from_app_page
                  ? read_ipc_message(read_message(message), token_)
                  : std::variant<IpcRequest, IpcRefusal>(IpcRefusal{std::string(NOT_FROM_PAGE)});
  if (auto* refusal = std::get_if<IpcRefusal>(&read)) {
    send_reply(reply, reply_text(*refusal));
    return;
  }
  IpcRequest request = std::get<IpcRequest>(std::move(read));
  if (!kvr_studio_lib::runs_on_worker(request.cmd)) {
    send_reply(reply, reply_text(kvr_studio_lib::handle_command(request.cmd, request.args, host_)));
    return;
  }
  if (pool_ == nullptr) {
    send_reply(reply, reply_text(IpcRefusal{"IPC request refused: the application is closing"}));
    return;
  }
  auto* job = new WorkerJob{std::move(request), reply, {}};
  webkit_script_message_reply_ref(reply);
  g_thread_pool_push(pool_, job, nullptr);
}

void CommandBridge::run_worker_job(gpointer data, gpointer bridge_data) {
  auto* job = static_cast<WorkerJob*>(data);
  auto* bridge = static_cast<CommandBridge*>(bridge_data);
  job->reply_text = reply_text(
      kvr_studio_lib::handle_command(job->request.cmd, job->request.args, bridge->host_));
  run_on_main_loop(reply_on_main, job);
}

gboolean CommandBridge::reply_on_main(gpointer data) {
  auto* job = static_cast<WorkerJob*>(data);
  send_reply(job->reply, job->reply_text);
  webkit_script_message_reply_unref(job->reply);
  delete job;
  return G_SOURCE_REMOVE;
}

}  // namespace kvr_studio::shell
