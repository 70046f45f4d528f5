/*
 * Builds the one GTK window around a WebKit view that shows only the embedded page, and connects
 * every handler it needs. The page is served through the app's own scheme from PageAssets, in an
 * ephemeral context, with the IPC user script and a script message handler that hands each message
 * to the CommandBridge. Policy handlers follow only app URLs and refuse new windows, permissions
 * and downloads. A single heap WindowState is shared by the stateful callbacks; it holds the
 * widgets, the open discard question and the open stopped notice. Closing, the context menu's
 * Reload and the page's leave question all probe the page's unsealed-edits mark, then ask the
 * shell's own asynchronous discard question.
 */
#include "main_window.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "app_config.hpp"
#include "kvr_core/version.hpp"

namespace kvr_studio::shell {
namespace {

// One per window, made in open_main_window and given as user data to the handlers; question and
// stopped are non-null only while that dialog is open, which keeps a second one of either kind
// from opening.
struct WindowState {
  const AppContext* context = nullptr;
  CommandBridge* bridge = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* question = nullptr;  // the open discard question, if any
  GtkWidget* stopped = nullptr;   // the open notice that the page stopped, if any
  bool leave_answered = false;    // the user said discard: the page's own question is answered
  // Set by the first create-web-view request of an automation session, so every later request gets
  // nullptr.
  bool view_handed_to_automation = false;
};

// ORIGIN followed by the path; is_app_url uses app_url("/") as the prefix every app URL must start
// with.
std::string app_url(std::string_view path) {
  return std::string(app_config::ORIGIN) + std::string(path);
}

// ---- the app's scheme -----------------------------------------------------------------

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  // Runs for every request on the app's scheme. G_URI_FLAGS_ENCODED keeps percent escapes in the
  // path, so page_path does the decoding and the segment checks itself. If the URI does not parse,
  // host and path stay empty, and page_path refuses an empty path, so the answer is the 404.
  auto* state = static_cast<WindowState*>(data);
  std::string host;
  std::string path;
  if (GUri* uri =
          g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    // A URI without an authority has no host; the path of a parsed GUri is never null.
    host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    path = g_uri_get_path(uri);
    g_uri_unref(uri);
  }
  // respond answers 404 with an empty body for any host or path it refuses, so no error case needs
  // handling here.
  PageResponse page = state->context->assets.respond(host, path);

  // The stream takes its own reference to the body bytes, so the PageResponse may release them
  // when this function ends.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(page.body.get());
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(
      stream, static_cast<gint64>(g_bytes_get_size(page.body.get())));
  // respond produces only 200 and 404, hence the two reason phrases.
  webkit_uri_scheme_response_set_status(response, page.status,
                                        page.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  // Every response, the 404 included, carries the context's Content-Security-Policy and nosniff,
  // so the engine uses the declared type instead of guessing it from the bytes.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              state->context->content_security_policy.c_str());
  // Given both ways: with its own header list the response takes its type from there.
  soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request has been finished, so this function's own references to the response and the
  // stream are dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- what the page may do -------------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  // Returning TRUE means the decision was made here; FALSE leaves it to the engine's default
  // handling.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A navigation with no URI, or one to any URL outside the app's origin, is dropped without a
      // word, so links to the web or to files open nothing.
      if (uri != nullptr && is_app_url(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // window.open and target="_blank" are refused outright, in addition to refuse_new_window.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Nothing is ever downloaded.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A type the engine can show is left to its default handling, which displays it.
      return FALSE;
  }
  return FALSE;
}

// Returning nullptr from "create" means no new view is made, so no second window can appear.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Every permission the page asks for is denied; TRUE stops the engine's own handling.
gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Connected on the web context, so any download that still starts is cancelled at once.
void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// Whether the view currently shows an app URL is passed to the bridge, which decides with it. TRUE
// tells WebKit that this handler takes charge of the reply, which deliver receives.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  const char* uri = webkit_web_view_get_uri(state->view);
  state->bridge->deliver(message, reply, uri != nullptr && is_app_url(uri));
  return TRUE;
}

// A page's own window.close() destroys the window directly, without the discard question;
// destroying it ends the main loop through the "destroy" handler.
void close_view(WebKitWebView*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  gtk_widget_destroy(GTK_WIDGET(state->window));
}

// ---- closing and leaving the page ask first when the draft would be lost ----------------

constexpr const char* DISCARD_TITLE = "Discard unsealed draft?";
// Used for closing, for Reload and for the page's leave question, so all three ask the same thing.
constexpr const char* DISCARD_QUESTION = "Discard the unsealed draft?";
constexpr const char* DISCARD_DETAIL =
    "The draft holds edits that are not sealed. If you go on, they are lost.";

// Asks the discard question with Cancel as the default; `answered(discard, data)` runs
// once the user has answered. Asynchronous, so that the main loop runs on meanwhile.
void ask_discard(WindowState* state, const char* text, void (*answered)(bool, gpointer),
                 gpointer data) {
  // Modal and destroyed with its parent; no buttons from the template, so only Cancel and Discard
  // are offered.
  GtkWidget* question = gtk_message_dialog_new(
      state->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s", DISCARD_DETAIL);
  gtk_window_set_title(GTK_WINDOW(question), DISCARD_TITLE);
  gtk_dialog_add_buttons(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL, "_Discard",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  // One Pending per question on the heap, deleted in the response handler after answered has run.
  struct Pending {
    WindowState* state;
    void (*answered)(bool, gpointer);
    gpointer data;
  };
  // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK
  // accepts.
  auto on_response = +[](GtkDialog* widget, gint response, gpointer p) {
    auto* pending = static_cast<Pending*>(p);
    // Cleared before answered runs, so that answered may itself open a new question.
    pending->state->question = nullptr;
    gtk_widget_destroy(GTK_WIDGET(widget));
    // Any response other than Discard, such as closing the dialog or pressing Escape, counts as
    // Cancel.
    pending->answered(response == GTK_RESPONSE_ACCEPT, pending->data);
    delete pending;
  };
  g_signal_connect(question, "response", G_CALLBACK(on_response),
                   (new Pending{state, answered, data}));
  // While set, request_close brings this question forward instead of asking again.
  state->question = question;
  gtk_widget_show(question);
  // Focus sits on Cancel too, so a stray Enter or Space keeps the draft.
  gtk_widget_grab_focus(
      gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL));
}

// The page marks its root element while the draft holds edits that are not sealed. Read
// in a world of the shell's own, so that no page script stands between.
constexpr const char* UNSEALED_EDITS_PROBE =
    "document.documentElement.getAttribute('data-unsealed-edits') === 'true'";
// The probe runs in a separate script world: it shares the page's DOM but not its script globals,
// so page scripts cannot redefine what the probe calls.
constexpr const char* SHELL_WORLD = app_config::SHELL_WORLD.data();

// The probe's answer; a page that could not answer holds nothing to lose.
bool probe_answered_unsealed(GObject* view, GAsyncResult* result) {
  // No error is requested; a failed evaluation gives nullptr and so reads as nothing to lose.
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  // The probe's expression is already a boolean: true only when the attribute is exactly 'true'.
  const bool unsealed = value != nullptr && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  return unsealed;
}

// Cancel leaves the window as it is.
void close_after_answer(bool discard, gpointer data) {
  if (discard) gtk_widget_destroy(GTK_WIDGET(static_cast<WindowState*>(data)->window));
}

// Callback of the close probe. Two closes can each start a probe before either returns; the first
// answer opens the question, the second finds question set and does nothing.
void close_unless_unsealed(GObject* view, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  const bool unsealed = probe_answered_unsealed(view, result);
  if (unsealed && state->question == nullptr) {
    ask_discard(state, DISCARD_QUESTION, close_after_answer, state);
  } else if (!unsealed) {
    gtk_widget_destroy(GTK_WIDGET(state->window));
  }
}

// The title bar, Ctrl+W and Ctrl+Q. The question is the shell's own, not the page's
// leave question: a WebDriver session accepts those unseen, and a page that no longer
// answers closes at once.
gboolean request_close(GtkWidget*, GdkEvent*, gpointer data) {
  // Always returns TRUE, so delete-event never destroys the window by default; it goes only
  // through gtk_widget_destroy here or in the probe's callbacks.
  auto* state = static_cast<WindowState*>(data);
  if (state->question != nullptr) {
    gtk_window_present(GTK_WINDOW(state->question));
  } else if (webkit_web_view_get_is_web_process_responsive(state->view)) {
    // A length of -1 means the probe is a NUL-terminated string; close_unless_unsealed gets the
    // answer.
    webkit_web_view_evaluate_javascript(state->view, UNSEALED_EDITS_PROBE, -1, SHELL_WORLD, nullptr,
                                        nullptr, close_unless_unsealed, state);
  } else {
    gtk_widget_destroy(GTK_WIDGET(state->window));
  }
  return TRUE;
}

// leave_answered is set before reloading, so the page's own leave question that follows is
// confirmed unseen instead of asked a second time.
void reload_after_answer(bool discard, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (!discard) return;
  state->leave_answered = true;
  webkit_web_view_reload(state->view);
}

// Callback of the Reload probe: nothing unsealed reloads at once; while a question is already open
// nothing more happens.
void reload_unless_unsealed(GObject* view, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  const bool unsealed = probe_answered_unsealed(view, result);
  if (!unsealed) {
    webkit_web_view_reload(state->view);
  } else if (state->question == nullptr) {
    ask_discard(state, DISCARD_QUESTION, reload_after_answer, state);
  }
}

// The context menu's Reload asks like closing does, with the shell's own question.
gboolean replace_reload(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                        gpointer data) {
  // position tracks the item's index in the list, so the replacement is inserted where the stock
  // Reload stood.
  auto* state = static_cast<WindowState*>(data);
  GList* items = webkit_context_menu_get_items(menu);
  for (gint position = 0; items != nullptr; items = items->next, ++position) {
    auto* item = static_cast<WebKitContextMenuItem*>(items->data);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_RELOAD) {
      continue;
    }
    // The stock item would reload without asking; this action runs the unsealed-edits probe and
    // reload_unless_unsealed decides.
    GSimpleAction* action = g_simple_action_new("reload", nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                       auto* s = static_cast<WindowState*>(d);
                       webkit_web_view_evaluate_javascript(s->view, UNSEALED_EDITS_PROBE, -1,
                                                           SHELL_WORLD, nullptr, nullptr,
                                                           reload_unless_unsealed, s);
                     }),
                     state);
    webkit_context_menu_remove(menu, item);
    webkit_context_menu_insert(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), "_Reload", nullptr),
        position);
    g_object_unref(action);
    break;
  }
  // FALSE lets the engine show the menu as changed here.
  return FALSE;
}

// A new page forgets an answer that its predecessor did not need.
void forget_leave_answer(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // WEBKIT_LOAD_COMMITTED means a new document has replaced the old one. Example: the user
  // discards and reloads, but the old page raised no leave question; without this the stale yes
  // would confirm the next page's leave question unasked.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowState*>(data)->leave_answered = false;
}

// The page's leave and confirm questions as a native question, Cancel the default; it
// is answered asynchronously, so that the main loop keeps running while it is open.
// Other kinds keep the engine's own handling (the page opens none).
gboolean ask_script_question(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  // Alerts and prompts return FALSE here and keep the engine's handling.
  auto* state = static_cast<WindowState*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    return FALSE;
  }
  // The user already chose Discard in the shell's own question, so the leave question is confirmed
  // without being shown, and the answer is used up.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM && state->leave_answered) {
    state->leave_answered = false;
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  // A confirm() shows the page's own text; the leave question always shows the shell's fixed
  // question.
  const char* text = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? webkit_script_dialog_get_message(dialog)
                                                          : DISCARD_QUESTION;
  // The dialog is referenced so that it outlives this handler; the answer callback confirms or
  // refuses it, closes it and drops that reference.
  ask_discard(
      state, text,
      [](bool discard, gpointer data) {
        auto* answered = static_cast<WebKitScriptDialog*>(data);
        webkit_script_dialog_confirm_set_confirmed(answered, discard);
        webkit_script_dialog_close(answered);
        webkit_script_dialog_unref(answered);
      },
      webkit_script_dialog_ref(dialog));
  return TRUE;
}

// ---- the page's process ending ----------------------------------------------------------

constexpr const char* STOPPED_TITLE = "The page stopped";
constexpr const char* STOPPED_TEXT = "The page stopped.";
constexpr const char* STOPPED_DETAIL =
    "The page's process ended (%s). Unsealed work could not be kept: load the page again to "
    "go on. Sealed souls on this device are not touched.";

// TERMINATED_BY_API, and any value not named here, gets the general wording.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: break;
  }
  return "it was ended";
}

// Without a word the window would show a frozen or blank picture, and the draft is gone.
void tell_page_stopped(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // Only one notice at a time; another termination while it is open adds nothing.
  if (state->stopped != nullptr) return;
  GtkWidget* notice = gtk_message_dialog_new(
      state->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", STOPPED_TEXT);
  // STOPPED_DETAIL is a format with one %s, filled with the reason's wording.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice), STOPPED_DETAIL,
                                           termination_reason(reason));
  gtk_window_set_title(GTK_WINDOW(notice), STOPPED_TITLE);
  gtk_dialog_add_buttons(GTK_DIALOG(notice), "_Close", GTK_RESPONSE_CLOSE, "_Load Page Again",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Enter loads the page again; Close leaves the window showing the stopped view.
  gtk_dialog_set_default_response(GTK_DIALOG(notice), GTK_RESPONSE_ACCEPT);
  g_signal_connect(notice, "response",
                   G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer d) {
                     auto* s = static_cast<WindowState*>(d);
                     // Cleared before the dialog goes, so a later termination can raise a new
                     // notice.
                     s->stopped = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(widget));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The entry page is loaded anew rather than reloaded, which starts a fresh
                       // page process.
                       webkit_web_view_load_uri(s->view, app_url(app_config::PAGE_ENTRY).c_str());
                     }
                   }),
                   state);
  state->stopped = notice;
  gtk_widget_show(notice);
}

// ---- the first size ---------------------------------------------------------------------

// The configured size, cut down to the work area of the monitor the window opens on: a
// large scale or a small screen would otherwise put it past the screen's edge.
void set_first_size(GtkWindow* window, int width, int height) {
  // Uses the primary monitor, else the first one; with no monitor at all the configured size is
  // kept. Example: a width of 1400 on a 1280-wide work area becomes 1280.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // A work area reported as zero or negative leaves that dimension as configured.
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
  }
  gtk_window_set_default_size(window, width, height);
}

// ---- automation (only when a WebDriver session started the program) ----------------------

WebKitWebView* hand_view_to_session(WebKitAutomationSession*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // The session gets the view only once; a second request receives nullptr and so no view.
  if (state->view_handed_to_automation) return nullptr;  // one window, one view
  state->view_handed_to_automation = true;
  return state->view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // The session is told the product's name and the core version.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(app_config::PRODUCT_NAME).c_str());
  webkit_application_info_set_version(info, kvr_core::VERSION_MAJOR, kvr_core::VERSION_MINOR,
                                      kvr_core::VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // data is the WindowState, which hand_view_to_session reads.
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_view_to_session), data);
}

// ---- the default menu -------------------------------------------------------------------

struct MenuEntry {
  // A nullptr label makes the entry a separator; the other fields are then ignored.
  const char* label;
  const char* accelerator;  // nullptr for none
  // Receives the window's state when the item is activated.
  void (*activate)(WindowState&);
};

// Every item's accelerator is parsed into a key and modifiers and registered on the shared accel
// group, so the shortcut emits the item's "activate" signal.
void add_menu(GtkWidget* bar, GtkAccelGroup* accel, WindowState* state, const char* title,
              std::initializer_list<MenuEntry> entries) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  for (const MenuEntry& entry : entries) {
    if (entry.label == nullptr) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* child = gtk_menu_item_new_with_mnemonic(entry.label);
    if (entry.accelerator != nullptr) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(entry.accelerator, &key, &mods);
      gtk_widget_add_accelerator(child, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    // A heap pair per item, deleted by the destroy notifier when the handler is disconnected, as
    // when the item is destroyed.
    struct Action {
      WindowState* state;
      void (*activate)(WindowState&);
    };
    g_signal_connect_data(
        child, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* action = static_cast<Action*>(data);
          action->activate(*action->state);
        }),
        new Action{state, entry.activate},
        +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
}

// Runs a WebKit editing command, which acts on the page's focused element and selection.
void edit(WindowState& s, const char* command) {
  webkit_web_view_execute_editing_command(s.view, command);
}

// Close Window and Quit both call gtk_window_close, which emits delete-event, so both go through
// request_close and ask first.
GtkWidget* default_menu_bar(GtkAccelGroup* accel, WindowState* state) {
  GtkWidget* bar = gtk_menu_bar_new();
  add_menu(bar, accel, state, "_File",
           {{"_Close Window", "<Primary>w", [](WindowState& s) { gtk_window_close(s.window); }},
            {"_Quit", "<Primary>q", [](WindowState& s) { gtk_window_close(s.window); }}});
  add_menu(
      bar, accel, state, "_Edit",
      {{"_Undo", "<Primary>z", [](WindowState& s) { edit(s, WEBKIT_EDITING_COMMAND_UNDO); }},
       {"_Redo", "<Primary><Shift>z", [](WindowState& s) { edit(s, WEBKIT_EDITING_COMMAND_REDO); }},
       {nullptr, nullptr, nullptr},
       {"Cu_t", "<Primary>x", [](WindowState& s) { edit(s, WEBKIT_EDITING_COMMAND_CUT); }},
       {"_Copy", "<Primary>c", [](WindowState& s) { edit(s, WEBKIT_EDITING_COMMAND_COPY); }},
       {"_Paste", "<Primary>v", [](WindowState& s) { edit(s, WEBKIT_EDITING_COMMAND_PASTE); }},
       {"Select _All", "<Primary>a",
        [](WindowState& s) { edit(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); }}});
  add_menu(bar, accel, state, "_View",
           {{"Toggle _Full Screen", "F11", [](WindowState& s) {
               GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(s.window));
               // A window not yet realised has no GdkWindow and so counts as not full screen.
               if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN)) {
                 gtk_window_unfullscreen(s.window);
               } else {
                 gtk_window_fullscreen(s.window);
               }
             }}});
  add_menu(bar, accel, state, "_Window",
           {{"_Minimize", "<Primary>m", [](WindowState& s) { gtk_window_iconify(s.window); }},
            {"_Zoom", nullptr, [](WindowState& s) {
               // Zoom has no accelerator and toggles between maximised and normal.
               if (gtk_window_is_maximized(s.window)) {
                 gtk_window_unmaximize(s.window);
               } else {
                 gtk_window_maximize(s.window);
               }
             }}});
  return bar;
}

// An icon that is absent or does not decode is skipped; an empty list just sets no icons.
void set_icons(GtkWindow* window, const PageAssets& assets) {
  GList* icons = nullptr;
  for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    Bytes png = assets.icon(name);
    if (!png) continue;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(png.get());
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
      icons = g_list_append(icons, pixbuf);
    }
    g_object_unref(stream);
  }
  // The window takes its own references to the pixbufs, so the list and these references are freed
  // here.
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

// Prefix test against app_url("/"); substr clamps, so a URL shorter than the prefix simply
// compares unequal, and the bare origin without its slash is not an app URL.
bool is_app_url(std::string_view url) {
  std::string prefix = app_url("/");
  return url.substr(0, prefix.size()) == prefix;
}

GtkWindow* open_main_window(const AppContext& context, CommandBridge& bridge,
                            const WindowOptions& options) {
  // Allocated once and not freed; every handler below receives this pointer.
  auto* state = new WindowState{&context, &bridge};  // lives as long as the process

  // Ephemeral: nothing of the page's browsing is kept on disk.
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  // Cancels any download at its start, in addition to the response policy in decide_policy.
  g_signal_connect(web_context, "download-started", G_CALLBACK(cancel_download), nullptr);
  // The document-viewer model keeps the least in memory, as the page loads only from the embedded
  // resource.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(app_config::SCHEME);
  // The handler gets the state so it can reach the context's assets; registering the scheme as
  // secure lets its pages run as a secure context, as an https origin would.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_page_file, state,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context), scheme.c_str());
  if (options.automation) {
    // Only with --automation does the context accept a WebDriver session.
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), state);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(app_config::IPC_HANDLER);
  // With reply: the handler answers each message, which the IPC script turns into a resolved
  // record or a rejection.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  // The signal is detailed by the handler's name, so only messages posted to that handler reach
  // on_ipc_message.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_ipc_message), state);
  // The IPC script is injected only into the top frame, before any page script runs, and only on
  // URLs under the app's origin.
  std::string allowed = app_url("/*");
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(context.ipc_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Lets the page's own copy and paste commands reach the clipboard.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A page of forms needs no GPU compositing. Without it the page's process runs no GPU
  // rasteriser (one faulted inside the software GL renderer of a display without a GPU),
  // and starts in half the time with a third less memory.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // is-controlled-by-automation is a construct-only property, so it is given here at creation.
  state->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // The page's paper colour (#faf7f2), so that the view shows no grey before it paints.
  const GdkRGBA paper = {0xfa / 255.0, 0xf7 / 255.0, 0xf2 / 255.0, 1.0};
  webkit_web_view_set_background_color(state->view, &paper);
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(decide_policy), state);
  g_signal_connect(state->view, "create", G_CALLBACK(refuse_new_window), state);
  g_signal_connect(state->view, "permission-request", G_CALLBACK(deny_permission), state);
  g_signal_connect(state->view, "close", G_CALLBACK(close_view), state);
  g_signal_connect(state->view, "script-dialog", G_CALLBACK(ask_script_question), state);
  g_signal_connect(state->view, "context-menu", G_CALLBACK(replace_reload), state);
  g_signal_connect(state->view, "load-changed", G_CALLBACK(forget_leave_answer), state);
  g_signal_connect(state->view, "web-process-terminated", G_CALLBACK(tell_page_stopped), state);
  // The bridge is attached once the view exists.
  bridge.attach(state->view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = GTK_WINDOW(window);
  gtk_window_set_title(state->window, std::string(app_config::WINDOW_TITLE).c_str());
  gtk_window_set_role(state->window, std::string(app_config::WINDOW_LABEL).c_str());
  set_icons(state->window, context.assets);
  // The window keeps its own reference to the accel group, so this one is released after the menus
  // have used it.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(state->window, accel);
  GtkWidget* menu_bar = default_menu_bar(accel, state);
  g_object_unref(accel);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(state->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  // The page gets the configured inner size; the menu bar comes on top of it.
  gint menu_height = 0;
  // The menu bar is shown first so that its preferred height can be measured.
  gtk_widget_show_all(menu_bar);
  gtk_widget_get_preferred_height(menu_bar, nullptr, &menu_height);
  // Example: a configured height of 800 and a 30-pixel menu bar give 830, so the view gets 800,
  // unless the work area cuts the total.
  set_first_size(state->window, app_config::WINDOW_WIDTH, app_config::WINDOW_HEIGHT + menu_height);
  // delete-event goes to request_close, which decides whether and when the window is destroyed.
  g_signal_connect(window, "delete-event", G_CALLBACK(request_close), state);
  // Destroying the window ends the GTK main loop.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // Loaded only after every handler is connected, so the first navigation passes decide_policy and
  // the first request reaches serve_page_file.
  webkit_web_view_load_uri(state->view, app_url(app_config::PAGE_ENTRY).c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(state->view));
  return state->window;
}

}  // namespace kvr_studio::shell
