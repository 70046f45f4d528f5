// A Host without a window, for tests and the test harness: a fixed application data
// folder and dialog answers given in advance; every dialog opened is recorded.
#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kvr_studio/host.hpp"

namespace kvr_studio_lib {

struct OpenedDialog {
  std::string kind;  // "folder" or "save"
  std::string title;
  bool can_create_folders = false;  // folder pickers
  std::string default_name;         // save dialogs
  SaveFilter filter;                // save dialogs
};

class ScriptedHost : public Host {
 public:
  explicit ScriptedHost(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The answer to the next dialog; a dialog with no answer left is closed without one.
  void answer_next(DialogAnswer answer) { answers_.push_back(std::move(answer)); }
  void clear() {
    answers_.clear();
    opened_.clear();
  }
  const std::vector<OpenedDialog>& opened() const { return opened_; }

  kvr_core::Result<std::filesystem::path> app_data_dir() override { return data_dir_; }

  DialogAnswer choose_folder(const FolderRequest& request) override {
    opened_.push_back({"folder", request.title, request.can_create_folders, {}, {}});
    return next_answer();
  }
  DialogAnswer save_file(const std::string& title, const std::string& default_name,
                         const SaveFilter& filter) override {
    opened_.push_back({"save", title, false, default_name, filter});
    return next_answer();
  }

 private:
  DialogAnswer next_answer() {
    if (answers_.empty()) return std::nullopt;
    DialogAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  std::filesystem::path data_dir_;
  std::deque<DialogAnswer> answers_;
  std::vector<OpenedDialog> opened_;
};

}  // namespace kvr_studio_lib
