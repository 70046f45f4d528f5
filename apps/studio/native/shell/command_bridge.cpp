#include "command_bridge.hpp"

#include <optional>
#include <utility>

#include "ipc_envelope.hpp"
#include "kvr_studio/commands.hpp"
#include "main_loop.hpp"

namespace kvr_studio::shell {
namespace {

// Enough for a dialog on screen and a command still busy on another worker.
constexpr int DIALOG_THREADS = 4;
// The page runs one command at a time beside its start-up call; more threads would only
// let a hostile script run more at once.
constexpr int WORK_THREADS = 2;
// Requests read but not yet answered. The page never has more than two; a script that
// posts faster than the commands answer is refused instead of queueing without end.
constexpr int MAX_JOBS_IN_FLIGHT = 16;
constexpr std::string_view TOO_MANY = "IPC request refused: too many requests are in progress";
constexpr std::string_view CLOSING = "IPC request refused: the application is closing";

// A message's properties, measured before they are copied. The message was cloned out
// of the page, so its properties are plain values: reading them runs no page script.
class JscMessage final : public IpcMessageSource {
 public:
  explicit JscMessage(JSCValue* message) : message_(message) {}

  std::optional<std::size_t> string_units(const char* name) override {
    if (!jsc_value_is_object(message_)) return std::nullopt;
    JSCValue* value = jsc_value_object_get_property(message_, name);
    std::optional<std::size_t> units;
    if (value != nullptr && jsc_value_is_string(value)) {
      // The length of a string primitive, read through its wrapper without a copy.
      JSCValue* length = jsc_value_object_get_property(value, "length");
      if (length != nullptr && jsc_value_is_number(length)) {
        units = static_cast<std::size_t>(jsc_value_to_double(length));
      }
      if (length != nullptr) g_object_unref(length);
    }
    if (value != nullptr) g_object_unref(value);
    return units;
  }

  // Every byte (a NUL stays in the text, so that "core_info\0x" cannot pass for
  // "core_info").
  std::string text(const char* name) override {
    JSCValue* value = jsc_value_object_get_property(message_, name);
    std::string text;
    if (value != nullptr && jsc_value_is_string(value)) {
      GBytes* bytes = jsc_value_to_string_as_bytes(value);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      text.assign(data ? data : "", size);
      g_bytes_unref(bytes);
    }
    if (value != nullptr) g_object_unref(value);
    return text;
  }

 private:
  JSCValue* message_;
};

// The reply is built in the message's own context, which the job keeps alive until then:
// a value of a context of our own (a second JavaScript machine on this thread) corrupted
// the engine's heap as the reply was passed on, and the window aborted moments later.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

struct CommandBridge::WorkerJob {
  IpcMessage message;
  WebKitScriptMessageReply* reply;  // one reference, released after replying
  JSCContext* context;              // one reference, released after replying
  CommandBridge* bridge;
  std::string reply_text;
};

CommandBridge::CommandBridge(kvr_studio_lib::Host& host, std::string token)
    : host_(host), token_(std::move(token)) {
  dialog_pool_ = g_thread_pool_new(run_worker_job, this, DIALOG_THREADS, FALSE, nullptr);
  work_pool_ = g_thread_pool_new(run_worker_job, this, WORK_THREADS, FALSE, nullptr);
}

CommandBridge::~CommandBridge() { drain(); }

void CommandBridge::drain() {
  for (GThreadPool** pool : {&dialog_pool_, &work_pool_}) {
    if (*pool == nullptr) continue;
    g_thread_pool_free(*pool, TRUE, TRUE);
    *pool = nullptr;
  }
}

void CommandBridge::deliver(JSCValue* message, WebKitScriptMessageReply* reply,
                            bool from_app_page) {
  JSCContext* context = jsc_value_get_context(message);
  std::variant<IpcMessage, IpcRefusal> taken = IpcRefusal{std::string(NOT_FROM_PAGE)};
  if (from_app_page) {
    JscMessage source(message);
    taken = take_ipc_message(source, token_);
  }
  if (std::holds_alternative<IpcMessage>(taken)) {
    if (work_pool_ == nullptr)
      taken = IpcRefusal{std::string(CLOSING)};
    else if (jobs_in_flight_ >= MAX_JOBS_IN_FLIGHT)
      taken = IpcRefusal{std::string(TOO_MANY)};
  }
  if (auto* refusal = std::get_if<IpcRefusal>(&taken)) {
    send_reply(reply, context, reply_text(*refusal));
    return;
  }
  auto* job = new WorkerJob{std::get<IpcMessage>(std::move(taken)),
                            webkit_script_message_reply_ref(reply),
                            static_cast<JSCContext*>(g_object_ref(context)),
                            this,
                            {}};
  ++jobs_in_flight_;
  bool dialog = kvr_studio_lib::runs_on_worker(job->message.cmd.value_or(""));
  g_thread_pool_push(dialog ? dialog_pool_ : work_pool_, job, nullptr);
}

void CommandBridge::run_worker_job(gpointer data, gpointer bridge_data) {
  auto* job = static_cast<WorkerJob*>(data);
  auto* bridge = static_cast<CommandBridge*>(bridge_data);
  auto read = read_ipc_message(job->message, bridge->token_);
  job->message = {};
  if (auto* refusal = std::get_if<IpcRefusal>(&read)) {
    job->reply_text = reply_text(*refusal);
  } else {
    const IpcRequest& request = std::get<IpcRequest>(read);
    job->reply_text =
        reply_text(kvr_studio_lib::handle_command(request.cmd, request.args, bridge->host_));
  }
  run_on_main_loop(reply_on_main, job);
}

gboolean CommandBridge::reply_on_main(gpointer data) {
  auto* job = static_cast<WorkerJob*>(data);
  send_reply(job->reply, job->context, job->reply_text);
  webkit_script_message_reply_unref(job->reply);
  g_object_unref(job->context);
  --job->bridge->jobs_in_flight_;
  delete job;
  return G_SOURCE_REMOVE;
}

}  // namespace kvr_studio::shell
