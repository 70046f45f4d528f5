/*
 * Serves the page's files from a compiled-in GResource. open_embedded registers the resource once
 * per process and hands out a PageAssets only when the entry page and every embedded script are
 * present. respond maps a host and a URL path to a resource under PAGE_PREFIX, decoding the path
 * and refusing any that could leave the page, and answers 404 with an empty body on any refusal.
 * icon reads under ICON_PREFIX, and content types follow file suffixes.
 */
#include "page_assets.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "embedded_page.hpp"
#include "kvr_core/error.hpp"

namespace kvr_studio::shell {
namespace {

constexpr std::string_view PAGE_PREFIX = "/kvr_studio/page";
constexpr std::string_view ICON_PREFIX = "/kvr_studio/icons/";

// Takes over one reference, released by g_bytes_unref when the Bytes goes.
Bytes adopt(GBytes* bytes) { return Bytes(bytes, g_bytes_unref); }

Bytes empty_bytes() { return adopt(g_bytes_new_static("", 0)); }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Decodes the URL path and refuses anything that could name a file outside the page:
// empty, "." or ".." segments, encoded separators, NUL.
std::optional<std::string> page_path(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  std::string escaped(raw);
  // With "/\\" as illegal characters, an escape that decodes to a slash, a backslash or NUL makes
  // this return nullptr, so "%2F" cannot join two segments.
  char* decoded = g_uri_unescape_string(escaped.c_str(), "/\\");
  if (decoded == nullptr) return std::nullopt;
  std::string path(decoded);
  g_free(decoded);
  // A literal backslash is refused as well.
  if (path.find('\\') != std::string::npos) return std::nullopt;
  std::size_t start = 1;
  // The <= also checks the segment after a trailing slash. Example: "/" gives one empty segment
  // and is refused; "/a/../b" is refused at ".."; "/a/b.js" passes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

}  // namespace

// First matching suffix wins; matching is case-sensitive, so ".PNG" falls back to
// application/octet-stream.
std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TYPES = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  for (const auto& [suffix, type] : TYPES) {
    if (ends_with(path, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

kvr_core::Result<PageAssets> PageAssets::open_embedded() {
  static std::once_flag REGISTERED;
  // call_once registers the resource only once, however many callers open the assets.
  std::call_once(REGISTERED, kvr_studio_register_resource);
  GResource* resource = kvr_studio_get_resource();
  if (resource == nullptr) {
    return kvr_core::fail(kvr_core::KvrError::message("the embedded page assets are missing"));
  }
  PageAssets assets(resource, embedded_page_scripts());
  // Every file the page needs at start must be present, or opening fails and names the first one
  // missing.
  std::vector<std::string> required = {std::string(app_config::PAGE_ENTRY)};
  for (const auto& script : assets.scripts_) required.push_back(script.path);
  for (const std::string& path : required) {
    if (!assets.lookup(std::string(PAGE_PREFIX) + path)) {
      return kvr_core::fail(kvr_core::KvrError::message("the embedded page has no file " + path));
    }
  }
  return assets;
}

Bytes PageAssets::lookup(const std::string& resource_path) const {
  GBytes* bytes = g_resource_lookup_data(resource_, resource_path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // nullptr when the resource has no such path.
  return bytes ? adopt(bytes) : nullptr;
}

PageResponse PageAssets::respond(std::string_view host, std::string_view path) const {
  PageResponse not_found{404, "text/plain", empty_bytes()};
  // Any other host gets the 404 before its path is looked at.
  if (host != app_config::HOST) return not_found;
  std::optional<std::string> decoded = page_path(path);
  if (!decoded) return not_found;
  Bytes body = lookup(std::string(PAGE_PREFIX) + *decoded);
  if (!body) return not_found;
  return PageResponse{200, content_type_for(*decoded), std::move(body)};
}

Bytes PageAssets::icon(std::string_view name) const {
  return lookup(std::string(ICON_PREFIX) + std::string(name));
}

}  // namespace kvr_studio::shell
