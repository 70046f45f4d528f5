// The program's configuration, all of it fixed when the program is built: its identity,
// its one window, where the page is served from and the page's security policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_identity.hpp"
#include "kvr_core/version.hpp"

namespace kvr_studio::shell::app_config {

inline constexpr std::string_view PRODUCT_NAME = app_identity::PRODUCT_NAME;
inline constexpr std::string_view VERSION = kvr_core::VERSION;
inline constexpr std::string_view DESCRIPTION = app_identity::DESCRIPTION;
inline constexpr std::string_view PACKAGE_NAME = app_identity::PACKAGE_NAME;
// Names the per-user application data folder (XDG data home joined with it), and is the
// window's application id and icon name, as in the installed desktop entry.
inline constexpr std::string_view BUNDLE_IDENTIFIER = app_identity::BUNDLE_IDENTIFIER;

inline constexpr std::string_view WINDOW_LABEL = "main";
inline constexpr std::string_view WINDOW_TITLE = "KVR Studio";
inline constexpr int WINDOW_WIDTH = 1100;  // inner size of the page, logical pixels
inline constexpr int WINDOW_HEIGHT = 780;

// The page is served from kvr://app/; nothing else is ever loaded into the window.
inline constexpr std::string_view SCHEME = "kvr";
inline constexpr std::string_view HOST = "app";
inline constexpr std::string_view ORIGIN = "kvr://app";
inline constexpr std::string_view PAGE_ENTRY = "/index.html";
// The script message handler behind the page's IPC object.
inline constexpr std::string_view IPC_HANDLER = "kvr";
// The script world of the shell's own reads of the page and of its replies' evaluations:
// no page script runs there.
inline constexpr std::string_view SHELL_WORLD = "kvr-shell";

// A page script and its SHA-256 hash source ("sha256-<base64>").
struct PageScript {
  std::string path;  // e.g. "/assets/index-B4kMb1Vp.js"
  std::string hash;
};

// The policy sent with every page response. The page's scripts are admitted by hash and,
// because the engine applies hash sources only to inline scripts and to external ones
// carrying integrity metadata (a dynamic import carries none), also by their exact URLs.
std::string content_security_policy(const std::vector<PageScript>& scripts);

}  // namespace kvr_studio::shell::app_config
