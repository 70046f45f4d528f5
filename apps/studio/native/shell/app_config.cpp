#include "app_config.hpp"

namespace kvr_studio::shell::app_config {
namespace {

// A source expression's path may not carry ';', ',' or white space; anything outside
// the plain URL path characters is percent-encoded.
std::string policy_path(std::string_view path) {
  static constexpr std::string_view PLAIN = "-._~/!$&'()*+=:@";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 PLAIN.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      static constexpr char HEX[] = "0123456789ABCDEF";
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string content_security_policy(const std::vector<PageScript>& scripts) {
  // The page talks to the native side only through the script message handler, which
  // no fetch directive governs; it opens no connection of its own.
  std::string policy =
      "default-src 'self' kvr:; connect-src 'none'; img-src 'self' data:; style-src 'self'; "
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; script-src";
  if (scripts.empty()) return policy + " 'none'";
  for (const PageScript& script : scripts) policy += " '" + script.hash + "'";
  for (const PageScript& script : scripts) {
    policy += ' ';
    policy += ORIGIN;
    policy += policy_path(script.path);
  }
  return policy;
}

}  // namespace kvr_studio::shell::app_config
