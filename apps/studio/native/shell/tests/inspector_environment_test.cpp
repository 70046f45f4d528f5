/*
 * Checks that clear_inspector_variables removes every listed inspector variable unless the start
 * is for automation, and that it leaves other variables alone.
 */
#include "inspector_environment.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace kvr_studio::shell {
namespace {

TEST(InspectorEnvironment, OnlyAnAutomationStartKeepsTheInspectorVariables) {
  struct Case {
    bool automation;
    bool kept;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.automation ? "automation" : "ordinary start");
    // Set again on each pass, since the first case removes them.
    for (const char* name : INSPECTOR_VARIABLES) g_setenv(name, "127.0.0.1:9222", TRUE);
    g_setenv("KVR_UNRELATED", "stays", TRUE);
    clear_inspector_variables(c.automation);
    for (const char* name : INSPECTOR_VARIABLES) {
      EXPECT_EQ(g_getenv(name) != nullptr, c.kept) << name;
    }
    EXPECT_STREQ(g_getenv("KVR_UNRELATED"), "stays");
  }
}

}  // namespace
}  // namespace kvr_studio::shell
