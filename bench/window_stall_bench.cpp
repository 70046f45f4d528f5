// How long the window's main thread stops answering while the page sends the largest
// request of each command that the bridge admits, and while a script posts a huge
// message straight to the handler. The real window and page, in this process, on an X
// server of the benchmark's own; a frame probe (a tick callback on the window) records
// the longest time between two frames from the moment the request is sent until its
// answer is back in the page. Each benchmark's time is that longest gap, against the
// longest gap of the idle window as its floor and with a limit of its own.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app_context.hpp"
#include "command_bridge.hpp"
#include "gtk_host.hpp"
#include "kvr_studio/commands.hpp"
#include "main_window.hpp"

namespace {

using namespace kvr_studio::shell;

// Xvfb on a display it picks, ended with the benchmark.
pid_t start_xvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
           "1280x1024x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  display = number.empty() ? "" : ":" + number;
  return pid;
}

struct Probe {
  gint64 last = 0;
  gint64 longest = 0;
  void start() {
    last = g_get_monotonic_time();
    longest = 0;
  }
  void mark() {
    const gint64 now = g_get_monotonic_time();
    longest = std::max(longest, now - last);
    last = now;
  }
};

Probe probe;
GtkWindow* window = nullptr;
WebKitWebView* view = nullptr;

gboolean on_tick(GtkWidget*, GdkFrameClock*, gpointer) {
  probe.mark();
  return G_SOURCE_CONTINUE;
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = find_view(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  return found;
}

// Runs an async function body in the page and waits, the main loop running, for its end.
std::string call_in_page(const char* body, GVariant* arguments) {
  struct Call {
    bool done = false;
    std::string result;
  } call;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          c->result = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          c->result = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        c->done = true;
      },
      &call);
  while (!call.done) g_main_context_iteration(nullptr, TRUE);
  return call.result;
}

// Sends one request of the given kind, as large as the bridge admits in units of
// `unit` (its UTF-8 bytes counted), and answers what came back.
constexpr const char* SEND = R"JS(
  const ipc = window.__KVR_IPC__;
  const draftWith = (name) => ({ identity: { name, pronouns: 'it', namingLineage: 'x', role: '' },
    relationship: '', axioms: ['a', 'b', 'c'], refusals: ['a', 'b', 'c'],
    exemplars: [{ context: 'c', output: 'o' }], disciplines: '', signature: '', closure: '' });
  const requests = {
    author: (n) => ['author_soul', { draft: draftWith(n) }],
    seal: (n) => ['seal_soul', { draft: draftWith(n) }],
    verify: (n) => ['verify_soul', { soulId: n }],
    core: (n) => ['core_info', { n }],
    unknown: (n) => [n, {}],
  };
  if (kind === 'direct') {
    const args = unit.repeat(count);
    const reply = await window.webkit.messageHandlers.kvr.postMessage({ token: 'guessed', cmd: 'core_info', args });
    return reply.slice(0, 40);
  }
  const [emptyCmd, emptyArgs] = requests[kind]('');
  const overhead = new TextEncoder().encode(emptyCmd + JSON.stringify(emptyArgs)).length;
  const unitBytes = new TextEncoder().encode(unit).length;
  const [cmd, args] = requests[kind](unit.repeat(Math.floor((max - overhead) / unitBytes)));
  return ipc.invoke(cmd, args).then((answer) => 'answered ' + JSON.stringify(answer).length,
                                    (e) => 'rejected ' + String(e).length);
)JS";

void stall(benchmark::State& state, const char* kind, const char* unit, gint64 count) {
  std::string last;
  for (auto _ : state) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "kind", "s", kind);
    g_variant_dict_insert(&args, "unit", "s", unit);
    g_variant_dict_insert(&args, "count", "x", count);
    g_variant_dict_insert(&args, "max", "x",
                          static_cast<gint64>(kvr_studio_lib::MAX_REQUEST_BYTES));
    probe.start();
    last = call_in_page(SEND, g_variant_dict_end(&args));
    probe.mark();
    state.SetIterationTime(static_cast<double>(probe.longest) / 1e6);
    if (last.rfind("error", 0) == 0) {
      state.SkipWithError(last.c_str());
      break;
    }
  }
  state.SetLabel("floor:BM_Stall_IdleFloor limit:200 " + last.substr(0, 24));
}

// The floor: the longest gap between frames while the window has nothing to do.
void idle(benchmark::State& state) {
  for (auto _ : state) {
    probe.start();
    const gint64 until = g_get_monotonic_time() + 250000;
    while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
    probe.mark();
    state.SetIterationTime(static_cast<double>(probe.longest) / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string display;
  pid_t xvfb = start_xvfb(display);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::string data = std::filesystem::temp_directory_path() / "kvr-stall-bench-XXXXXX";
  if (mkdtemp(data.data()) == nullptr) return 1;
  g_setenv("DISPLAY", display.c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  auto context = build_app_context();
  if (!context) return 1;
  static GtkHost host;
  static CommandBridge bridge(host, context->ipc_token);
  window = open_main_window(*context, bridge, WindowOptions{});
  host.set_parent(window);
  view = find_view(GTK_WIDGET(window));
  gtk_widget_add_tick_callback(GTK_WIDGET(window), on_tick, nullptr, nullptr);
  while (call_in_page("return typeof window.__KVR_IPC__;", nullptr) != "object") {
    g_usleep(50000);
  }

  struct Case {
    const char* name;
    const char* kind;
    const char* unit;
    gint64 count;
  };
  static const Case cases[] = {
      {"BM_Stall_AuthorLargestAscii", "author", "n", 0},
      {"BM_Stall_AuthorLargestEuro", "author", "\u20ac", 0},
      {"BM_Stall_SealLargest", "seal", "n", 0},
      {"BM_Stall_VerifyLargestSoulId", "verify", "n", 0},
      {"BM_Stall_CoreInfoLargestArgs", "core", "n", 0},
      {"BM_Stall_UnknownLargestName", "unknown", "n", 0},
      {"BM_Stall_Direct300MiBWithoutToken", "direct", "x", gint64{300} << 20},
  };
  benchmark::RegisterBenchmark("BM_Stall_IdleFloor", idle)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name,
                                 [&c](benchmark::State& s) { stall(s, c.kind, c.unit, c.count); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(c.count > 0 ? 1 : 3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The window's processes go with this one; the X server and the data folder are ours.
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::fflush(stdout);
  _exit(0);
}
