#include "platform/linux/desktop_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/test_support.h"

namespace quobex::platform {
namespace {

namespace fs = std::filesystem;

// The installed place wins over the build tree's; with neither, the installed place is named.
TEST(DesktopModulePathTest, PrefersTheInstalledModuleThenTheOneBesideTheProgram) {
  testing::TempDir dir;
  const fs::path exe = dir / "bin/quobex-host";
  const fs::path beside = dir / "bin/quobex-desktop.so";
  fs::create_directories(exe.parent_path());
  testing::writeAll(exe, "");

  const fs::path installed = desktopModulePath(exe);
  EXPECT_NE(installed, beside);
  EXPECT_EQ(installed.filename(), kDesktopModuleFile);
  EXPECT_EQ(installed.parent_path().filename(), "quobex-host");
  // Under the prefix, not beside the program.
  EXPECT_EQ(fs::relative(installed, dir.path()).begin()->string().rfind("lib", 0), 0u) << installed;

  testing::writeAll(beside, "");
  EXPECT_EQ(desktopModulePath(exe), beside);

  fs::create_directories(installed.parent_path());
  testing::writeAll(installed, "");
  EXPECT_EQ(desktopModulePath(exe), installed);
}

}  // namespace
}  // namespace quobex::platform
