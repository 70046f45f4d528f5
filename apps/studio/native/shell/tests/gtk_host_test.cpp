#include "gtk_host.hpp"

#include <gtest/gtest.h>

namespace kvr_studio::shell {
namespace {

TEST(GtkHost, AppDataDirIsTheXdgDataHomeJoinedWithTheBundleIdentifier) {
  // GLib reads XDG_DATA_HOME once, on first use.
  g_setenv("XDG_DATA_HOME", "/tmp/kvr-host-test-data", TRUE);
  GtkHost host;
  auto dir = host.app_data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_EQ(*dir, std::filesystem::path("/tmp/kvr-host-test-data/com.quorvane.kvr-studio"));
}

TEST(GtkHost, OnlyTheExportPickerMayCreateFolders) {
  EXPECT_TRUE(folder_creation_allowed("Choose an empty folder for the universal plugin bundle"));
  EXPECT_FALSE(folder_creation_allowed("Choose a sealed soul folder"));
  EXPECT_FALSE(folder_creation_allowed(""));
}

TEST(GtkHost, ADialogAskedForOnTheMainThreadIsClosedAtOnce) {
  // Waiting there would stop the loop that shows it.
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  GtkHost host;
  EXPECT_FALSE(host.pick_folder("Choose a sealed soul folder").has_value());
  g_main_context_release(context);
}

}  // namespace
}  // namespace kvr_studio::shell
