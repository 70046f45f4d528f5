#include "kvr_studio/verification.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "kvr_core/error.hpp"
#include "kvr_core/os.hpp"
#include "kvr_core/soul.hpp"
#include "kvr_core/text.hpp"
#include "kvr_studio/storage.hpp"

namespace kvr_studio_lib {

namespace fs = std::filesystem;
namespace os = kvr_core::os;
namespace text = kvr_core::text;
using kvr_core::fail;
using kvr_core::KvrError;
using kvr_core::Result;
namespace soul = kvr_core::soul;
using kvr_core::refusal;

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || iequals(seg, "%2e"); }
bool is_double_dot(std::string_view seg) {
  return seg == ".." || iequals(seg, ".%2e") || iequals(seg, "%2e.") || iequals(seg, "%2e%2e");
}

// The path of a local file URL ("/" and the percent-decoded segments), or nothing for
// a URL that names no local path. Hand-written rather than GLib's g_filename_from_uri:
// this library links no GLib, and that function would refuse schemes other than
// "file" and keep dot segments, changing which answers are accepted.
std::optional<std::string> local_path_of_url(std::string_view url) {
  std::size_t colon = 0;
  if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
  while (colon < url.size() && url[colon] != ':') {
    const char c = url[colon];
    if (!(is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return std::nullopt;
    }
    ++colon;
  }
  if (colon == url.size()) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));

  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    const std::size_t end = rest.find('/', 2);
    const std::string_view host = rest.substr(2, end == std::string_view::npos ? end : end - 2);
    if (!host.empty() && !iequals(host, "localhost")) return std::nullopt;
    path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  }
  if (path.empty() || path[0] != '/') return std::nullopt;  // not a hierarchical path

  // Dot segments are resolved as URL parsing does; the result is then decoded.
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.push_back("");
    } else if (is_single_dot(seg)) {
      if (last) segments.push_back("");
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }

  std::string local;
  for (std::string_view seg : segments) {
    const std::string decoded = percent_decode(seg);
    // A NUL would silently cut the path short at the system call; a decoded "/" (say
    // "..%2F..%2F") would bring back the dot segments resolved above and lead out of
    // the chosen folder.
    if (decoded.find('\0') != std::string::npos || decoded.find('/') != std::string::npos) {
      return std::nullopt;
    }
    local += '/';
    local += decoded;
  }
  if (local.empty()) local = "/";
  return local;
}

// Every package file is read through the descriptor these checks looked at.
constexpr kvr_core::verify::PackageLimits PICKED_LIMITS{
    MAX_PICKED_SOUL_MD_BYTES, MAX_PICKED_LOCK_BYTES, MAX_PICKED_LEDGER_BYTES};

// The first safety problem of a picked package's files, judged on what was opened
// (no link followed) before any content is read.
std::optional<std::string> unsafe_package_problem(const kvr_core::verify::PackageFiles& files) {
  using Entry = kvr_core::verify::PackageFiles::Entry;
  const std::pair<const Entry*, std::uint64_t> checks[] = {
      {&files.soul_md, PICKED_LIMITS.soul_md},
      {&files.lock, PICKED_LIMITS.lock},
      {&files.ledger, PICKED_LIMITS.ledger},
  };
  for (const auto& [entry, limit] : checks) {
    const std::string name(entry->name);
    if (!entry->file) {
      const auto code = entry->error->os_code();
      if (code == ELOOP) return name + " cannot be a symbolic link";
      // A socket (or a device without a driver) cannot be opened at all.
      if (code == ENXIO) return name + " must be a regular file";
      return name + " is unavailable — " + entry->error->text();
    }
    if (!entry->regular()) return name + " must be a regular file";
    if (static_cast<std::uint64_t>(entry->status.st_size) > limit) {
      return name + " exceeds the Studio verification limit of " + std::to_string(limit) + " bytes";
    }
  }
  return std::nullopt;
}

}  // namespace

VerifyOut map_verify(const kvr_core::verify::VerifyResult& result, const fs::path& package_dir) {
  VerifyOut out;
  out.ok = result.ok;
  out.cancelled = false;
  out.verdict = result.verdict;
  out.message = result.message;
  out.issues = result.issues;
  out.soul_id = result.soul_id;
  out.bedrock_hash = result.bedrock_hash;
  out.genesis_sha = result.genesis_sha;
  out.seal_kind = result.seal_kind;
  out.chain_count = result.chain_count;
  out.package_dir = text::display_path(package_dir);
  return out;
}

VerifyOut verify_failure(std::string_view verdict, std::string message) {
  VerifyOut out;
  out.verdict = std::string(verdict);
  out.issues = {message};
  out.message = std::move(message);
  return out;
}

VerifyOut verify_cancelled() {
  VerifyOut out;
  out.cancelled = true;
  out.verdict = "MISSING";
  out.message = "No folder selected; nothing was verified.";
  return out;
}

VerifyOut verify_soul_in(const fs::path& storage, std::string_view soul_id) {
  if (!soul::is_valid_soul_id(soul_id))
    return verify_failure("MISSING", refusal(soul::MALFORMED_SOUL_ID));
  const std::string id(soul_id);
  // The picked package's limits hold here too: they are far above anything this program
  // stores, and a file swapped in past them is refused before it is read.
  return map_verify(kvr_core::verify::soul_verify(id, storage, PICKED_LIMITS), storage / id);
}

VerifyOut verify_package_in(const fs::path& folder) {
  auto canonical = os::realpath(folder);
  if (!canonical) {
    return verify_failure("MISSING",
                          refusal("selected folder is unavailable — " + canonical.error().text()));
  }
  auto info = os::stat(*canonical);
  if (!info) return verify_failure("MISSING", refusal(info.error().text()));
  if (!S_ISDIR(info->st_mode)) {
    return verify_failure("MISSING", refusal("selected path is not a regular directory"));
  }
  const std::string name = canonical->filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) {
    return verify_failure("MISSING", refusal("selected folder has no valid soul_id name"));
  }
  if (!soul::is_valid_soul_id(name)) {
    return verify_failure("MISSING", refusal("choose a package folder named soul_[0-9a-f]{12}"));
  }
  const kvr_core::verify::PackageFiles files = kvr_core::verify::open_package(*canonical);
  if (!files.folder_opened) {
    return verify_failure(
        "MISSING", refusal("selected folder is unavailable — " + files.soul_md.error->text()));
  }
  if (auto problem = unsafe_package_problem(files)) {
    return verify_failure("FAILED", refusal("unsafe package — " + *problem));
  }
  return map_verify(kvr_core::verify::verify_opened(name, files, PICKED_LIMITS), *canonical);
}

Result<fs::path> path_from_dialog(const std::variant<DialogPath, DialogUrl>& answer) {
  if (const auto* path = std::get_if<DialogPath>(&answer)) {
    // The system calls would read the path only up to a NUL: "card\0.json" would
    // become "card".
    if (path->path.find('\0') != std::string::npos) {
      return fail(KvrError::message(DIALOG_PATH_HOLDS_NUL));
    }
    return fs::path(path->path);
  }
  auto local = local_path_of_url(std::get<DialogUrl>(answer).url);
  if (!local) return fail(KvrError::message(DIALOG_URL_NOT_A_PATH));
  return fs::path(*local);
}

}  // namespace kvr_studio_lib
