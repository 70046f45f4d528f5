// Delivers the page's IPC messages to the command handler. The main thread only checks
// and copies each message; every command runs on a worker (those that open a dialog on
// a pool of their own, so that open dialogs never hold up the others), and its one
// reply goes back to the page on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "kvr_studio/host.hpp"

namespace kvr_studio::shell {

class CommandBridge {
 public:
  CommandBridge(kvr_studio_lib::Host& host, std::string token);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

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

  kvr_studio_lib::Host& host_;
  std::string token_;
  GThreadPool* dialog_pool_ = nullptr;  // commands that wait on a native dialog
  GThreadPool* work_pool_ = nullptr;    // every other command
  int jobs_in_flight_ = 0;              // main thread only
};

}  // namespace kvr_studio::shell
