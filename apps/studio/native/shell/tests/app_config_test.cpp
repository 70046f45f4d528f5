/*
 * Checks two things: the content security policy text built from the page's scripts, and the
 * generated identity constants.
 */
#include "app_config.hpp"

#include <gtest/gtest.h>

namespace kvr_studio::shell::app_config {
namespace {

// These are the directives the policy fixes whatever the scripts are. The text ends at script-src
// so that each test can append the script sources it expects.
constexpr const char* FIXED =
    "default-src 'self' kvr:; connect-src 'none'; img-src 'self' data:; style-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; script-src";

// All hashes come first, in the list's order. Then each path follows as an absolute URL on the
// app's origin.
TEST(ContentSecurityPolicy, AdmitsEachScriptByHashThenByExactUrl) {
  std::vector<PageScript> scripts = {{"/assets/index-B4kMb1Vp.js", "sha256-AAAA"},
                                     {"/assets/core-DV6XEvTN.js", "sha256-BBBB"}};
  EXPECT_EQ(content_security_policy(scripts),
            std::string(FIXED) +
                " 'sha256-AAAA' 'sha256-BBBB' kvr://app/assets/index-B4kMb1Vp.js"
                " kvr://app/assets/core-DV6XEvTN.js");
}

// With no scripts the directive still needs a source, so it is 'none' and the page may run no
// script at all.
TEST(ContentSecurityPolicy, WithoutScriptsAdmitsNone) {
  EXPECT_EQ(content_security_policy({}), std::string(FIXED) + " 'none'");
}

// A space, semicolon or comma would end a source or a directive, so each must appear
// percent-encoded instead.
TEST(ContentSecurityPolicy, PathsCannotBreakOutOfTheirSource) {
  std::string policy = content_security_policy({{"/assets/a b;c,d.js", "sha256-X"}});
  EXPECT_NE(policy.find(" kvr://app/assets/a%20b%3Bc%2Cd.js"), std::string::npos) << policy;
}

TEST(AppConfig, WindowAndIdentity) {
  // Generated from the build's settings, which the desktop entry and the .deb share.
  EXPECT_EQ(PRODUCT_NAME, "KVR Studio");
  EXPECT_EQ(VERSION, "0.1.0");
  EXPECT_EQ(DESCRIPTION, "KVR Studio \u2014 offline desktop shell over kvr-core");
  EXPECT_EQ(PACKAGE_NAME, "kvr-studio");
  EXPECT_EQ(BUNDLE_IDENTIFIER, "com.quorvane.kvr-studio");
  EXPECT_EQ(WINDOW_LABEL, "main");
  EXPECT_EQ(WINDOW_TITLE, "KVR Studio");
  EXPECT_EQ(WINDOW_WIDTH, 1100);
  EXPECT_EQ(WINDOW_HEIGHT, 780);
  EXPECT_EQ(PAGE_ENTRY, "/index.html");
  EXPECT_EQ(std::string(ORIGIN), std::string(SCHEME) + "://" + std::string(HOST));
}

}  // namespace
}  // namespace kvr_studio::shell::app_config
