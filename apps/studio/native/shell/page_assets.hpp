// The page's files, embedded in the executable (compressed) and served decompressed
// from the app's own scheme. Only the app's host and known paths are served.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "kvr_core/result.hpp"

namespace kvr_studio::shell {

using Bytes = std::shared_ptr<GBytes>;

// What the app's scheme answers for one request.
struct PageResponse {
  int status = 404;          // 200 or 404
  std::string content_type;  // MIME type
  Bytes body;                // never null
};

class PageAssets {
 public:
  // Opens the embedded page and checks that its entry and every hashed script are there.
  static kvr_core::Result<PageAssets> open_embedded();

  // The answer for a request of the app's scheme; host and path as in the URL (the path
  // still percent-encoded).
  PageResponse respond(std::string_view host, std::string_view path) const;

  // The page's script files with their hashes, computed when the program was built.
  const std::vector<app_config::PageScript>& scripts() const { return scripts_; }

  // An embedded file outside the page (icons), by its name under "icons/".
  Bytes icon(std::string_view name) const;

 private:
  PageAssets(GResource* resource, std::vector<app_config::PageScript> scripts)
      : resource_(resource), scripts_(std::move(scripts)) {}
  Bytes lookup(const std::string& resource_path) const;

  GResource* resource_;  // the executable's own resource; lives as long as the process
  std::vector<app_config::PageScript> scripts_;
};

// The MIME type served for a file name.
std::string content_type_for(std::string_view path);

}  // namespace kvr_studio::shell
