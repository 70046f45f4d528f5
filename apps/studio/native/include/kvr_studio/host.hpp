// Host: everything the commands need from the platform, behind one small interface so
// that every command runs and is tested without a window. The GTK shell implements it;
// tests implement it with a temporary folder and scripted dialog answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "kvr_core/result.hpp"

namespace kvr_studio_lib {

// What a native dialog handed back: a path, a file URL ("file:///..."), or nothing
// (closed without a choice).
struct DialogPath {
  std::string path;
};
struct DialogUrl {
  std::string url;
};
using DialogAnswer = std::optional<std::variant<DialogPath, DialogUrl>>;

// What the folder picker is asked to show. Verification must not let the user create
// folders in the picker; export does (the user often wants a fresh, empty one).
struct FolderRequest {
  std::string title;
  bool can_create_folders = false;
};

struct SaveFilter {
  std::string name;       // e.g. "KVR verification card"
  std::string extension;  // without the dot, e.g. "json"
};

class Host {
 public:
  virtual ~Host() = default;
  // The per-user local application data folder (need not exist yet).
  virtual kvr_core::Result<std::filesystem::path> app_data_dir() = 0;
  // Blocking folder picker with the request's title, letting the user create folders
  // only when the request allows it; called from a worker thread.
  virtual DialogAnswer choose_folder(const FolderRequest& request) = 0;
  // Blocking save dialog with a proposed file name and one filter; worker thread.
  virtual DialogAnswer save_file(const std::string& title, const std::string& default_name,
                                 const SaveFilter& filter) = 0;
};

}  // namespace kvr_studio_lib
