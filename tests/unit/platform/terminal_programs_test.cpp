/*
 * Drives the Linux terminal launcher with the real program starter and a shell stub in place of a
 * terminal program. With no display reported, the launch must fail and leave no trace; with one,
 * the prepared command must run and its run folder must disappear.
 */
#include "platform/linux/terminal_programs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fakes/test_support.h"

namespace quobex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readAll;
using testing::TempDir;
using testing::waitUntil;
using testing::writeAll;

void makeStub(const fs::path& path, const std::string& body) {
  writeAll(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

// With the error code, a root that does not exist gives an empty iteration instead of an
// exception, and so counts as having no run folders.
bool hasRunFolders(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path().filename().string().starts_with("run-")) return true;
  }
  return false;
}

runner::TerminalLaunchRequest Request(std::string prepared) {
  return runner::TerminalLaunchRequest{"cmd-1", "A command", std::move(prepared), "close"};
}

// The real starter against a stand-in terminal program that runs the script it is given.
TEST(TerminalProgramStarterTest, RunsTheTerminalProgramDetached) {
  TempDir tmp;
  const fs::path bin = tmp / "bin", root = tmp / "QuobexTerminal";
  const fs::path args = tmp / "args.txt", out = tmp / "out.txt";
  fs::create_directory(bin);
  // The stub writes its arguments to args.txt one per line, drops the first and executes the rest:
  // "-e /bin/sh <dir>/command.sh" runs /bin/sh on the script.
  makeStub(bin / "x-terminal-emulator",
           "printf '%s\\n' \"$@\" > '" + args.string() + "'\nshift\nexec \"$@\" </dev/null\n");
  runner::TerminalLauncherOptions o{nullptr, 24h, 10ms, 20ms, 24h * 7};

  auto noDisplay = std::make_shared<TerminalProgramStarter>(bin.string(), [] { return false; });
  // The stub exists and is executable, so only the display check can make this return false.
  EXPECT_FALSE(noDisplay->Start((bin / "x-terminal-emulator").string(), {"-e", "true"}));
  runner::LinuxTerminalLauncher headless(noDisplay, root, o);
  runner::ExecutionResult failed =
      headless.Launch(Context::background(), Request("echo hi > " + out.string()));
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Output, runner::terminalOpenFailure(runner::TerminalShell::sh));
  EXPECT_EQ(failed.FailureKind, runner::kFailureTerminalUnavailable);
  // No args.txt means that the stub was never run.
  EXPECT_FALSE(fs::exists(args));
  EXPECT_FALSE(hasRunFolders(root));

  auto real = std::make_shared<TerminalProgramStarter>(bin.string(), [] { return true; });
  EXPECT_EQ(real->LookPath("x-terminal-emulator"), (bin / "x-terminal-emulator").string());
  // Looked for only in bin, which holds nothing but the stub, so a gnome-terminal installed on
  // this machine does not matter.
  EXPECT_FALSE(real->LookPath("gnome-terminal"));
  runner::LinuxTerminalLauncher launcher(real, root, o);
  runner::ExecutionResult r = launcher.Launch(Context::background(), Request("echo hi > " + out.string()));
  ASSERT_TRUE(r.Success) << r.Output;
  fs::path dir = root / ("run-" + r.RunID);
  // The launched script runs on its own, so this wait also ensures its output is there before the
  // files are read.
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(dir); })) << "marker written and folder removed";
  EXPECT_EQ(readAll(out), "hi\n");
  EXPECT_EQ(readAll(args), "-e\n/bin/sh\n" + (dir / "command.sh").string() + "\n");
}

}  // namespace
}  // namespace quobex::platform
