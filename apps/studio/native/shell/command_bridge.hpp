// Delivers the page's IPC messages to the command handler. The main thread only checks
// and copies each message; every command runs on a worker (those that open a dialog on
// a pool of their own, so that open dialogs never hold up the others), and its one
// reply goes back to the page on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "kvr_studio/host.hpp"

namespace kvr_studio::shell {

class CommandBridge {
 public:
  CommandBridge(kvr_studio_lib::Host& host, std::string token);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Main thread, once: the view whose page posts the messages and reads the replies. The
  // bridge holds no reference on it; replies owed to a page that the view no longer shows
  // (reloaded, its process ended, the view gone) are dropped.
  void attach(WebKitWebView* view);

  // Main thread. `from_app_page` says whether the view's document is the app's own page;
  // when it is not, the message is refused without reaching any command.
  void deliver(JSCValue* message, WebKitScriptMessageReply* reply, bool from_app_page);

  // Once the main loop has ended: lets the running tasks finish (their work, such as a
  // publication, is not cut off halfway) and drops the queued ones. Replies are lost.
  void drain();

 private:
  struct WorkerJob;
  static void run_worker_job(gpointer job, gpointer bridge);
  static gboolean reply_on_main(gpointer job);
  static void reply_in_live_context(GObject* view, GAsyncResult* result, gpointer job);
  // Answers the job's page through `live` (a value of the engine's current context), or
  // with no value when it is null, and lets the job go.
  void finish(WorkerJob* job, JSCValue* live);
  bool page_still_asks(const WorkerJob& job) const;

  kvr_studio_lib::Host& host_;
  std::string token_;
  GThreadPool* dialog_pool_ = nullptr;  // commands that wait on a native dialog
  GThreadPool* work_pool_ = nullptr;    // every other command
  int jobs_in_flight_ = 0;              // main thread only
  WebKitWebView* view_ = nullptr;       // weak: null once the view is gone
  std::uint64_t page_ = 0;              // main thread: counts the documents the view has shown
};

}  // namespace kvr_studio::shell
