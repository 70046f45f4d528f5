#include "command_bridge.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "app_config.hpp"
#include "command_job.hpp"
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

// The engine passes a reply on from the one JavaScript context that it shares between
// script messages and evaluation results, and lets that context go 10 s after its last
// use. A value of any other context (one of our own, or a shared one already let go and
// kept alive by a reference) leaves two JavaScript machines on this thread, which
// corrupts the engine's heap. So a reply is built only in a context that is live when it
// is sent, and nothing of it is kept past that.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* live, std::string_view text) {
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(live, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// What a page that no longer waits is told: an error message, for which no value is built.
constexpr const char* PAGE_GONE = "the page that asked is gone";

}  // namespace

struct CommandBridge::WorkerJob {
  IpcMessage message;
  WebKitScriptMessageReply* reply;  // one reference, released once answered
  std::uint64_t page;               // the document that asked
  CommandBridge* bridge;
  std::string reply_text;  // empty when memory ran out even for the refusal
};

CommandBridge::CommandBridge(kvr_studio_lib::Host& host, std::string token)
    : host_(host), token_(std::move(token)) {
  dialog_pool_ = g_thread_pool_new(run_worker_job, this, DIALOG_THREADS, FALSE, nullptr);
  work_pool_ = g_thread_pool_new(run_worker_job, this, WORK_THREADS, FALSE, nullptr);
}

CommandBridge::~CommandBridge() {
  drain();
  if (view_ != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

void CommandBridge::drain() {
  for (GThreadPool** pool : {&dialog_pool_, &work_pool_}) {
    if (*pool == nullptr) continue;
    g_thread_pool_free(*pool, TRUE, TRUE);
    *pool = nullptr;
  }
}

void CommandBridge::attach(WebKitWebView* view) {
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view_));
  // A new document, or none once the page's process has ended: what the old one asked
  // for is no longer awaited.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer bridge) {
                     if (event == WEBKIT_LOAD_COMMITTED)
                       ++static_cast<CommandBridge*>(bridge)->page_;
                   }),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer bridge) {
        ++static_cast<CommandBridge*>(bridge)->page_;
      }),
      this);
}

bool CommandBridge::page_still_asks(const WorkerJob& job) const {
  return view_ != nullptr && job.page == page_;
}

void CommandBridge::deliver(JSCValue* message, WebKitScriptMessageReply* reply,
                            bool from_app_page) {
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
    // Within the call that received it, the message's own context is the live one.
    send_reply(reply, jsc_value_get_context(message), reply_text(*refusal));
    return;
  }
  auto* job = new WorkerJob{std::get<IpcMessage>(std::move(taken)),
                            webkit_script_message_reply_ref(reply),
                            page_,
                            this,
                            {}};
  ++jobs_in_flight_;
  bool dialog = kvr_studio_lib::runs_on_worker(job->message.cmd.value_or(""));
  g_thread_pool_push(dialog ? dialog_pool_ : work_pool_, job, nullptr);
}

void CommandBridge::run_worker_job(gpointer data, gpointer bridge_data) {
  auto* job = static_cast<WorkerJob*>(data);
  auto* bridge = static_cast<CommandBridge*>(bridge_data);
  job->reply_text = answer_request(std::move(job->message), bridge->token_, bridge->host_);
  run_on_main_loop(reply_on_main, job);
}

gboolean CommandBridge::reply_on_main(gpointer data) {
  auto* job = static_cast<WorkerJob*>(data);
  CommandBridge& bridge = *job->bridge;
  if (!bridge.page_still_asks(*job)) {
    bridge.finish(job, nullptr);
  } else {
    // A trivial evaluation in the shell's own world, where no page script runs: its result
    // is a value of the engine's shared context, made live again if it had been let go.
    webkit_web_view_evaluate_javascript(bridge.view_, "true", -1, app_config::SHELL_WORLD.data(),
                                        nullptr, nullptr, reply_in_live_context, job);
  }
  return G_SOURCE_REMOVE;
}

void CommandBridge::reply_in_live_context(GObject* view, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<WorkerJob*>(data);
  JSCValue* live =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  CommandBridge& bridge = *job->bridge;
  bridge.finish(job, bridge.page_still_asks(*job) ? live : nullptr);
  if (live != nullptr) g_object_unref(live);
}

void CommandBridge::finish(WorkerJob* job, JSCValue* live) {
  if (live != nullptr) {
    const std::string_view text =
        job->reply_text.empty() ? OUT_OF_MEMORY_REPLY : std::string_view(job->reply_text);
    send_reply(job->reply, jsc_value_get_context(live), text);
  } else {
    webkit_script_message_reply_return_error_message(job->reply, PAGE_GONE);
  }
  webkit_script_message_reply_unref(job->reply);
  --jobs_in_flight_;
  delete job;
}

}  // namespace kvr_studio::shell
