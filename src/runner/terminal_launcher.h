// The terminal launcher of this system: opens a terminal-mode command in a visible terminal window
// and returns at once. Each launch gets a private workspace folder with a `command.sh` wrapper that
// runs the command and then leaves the empty marker "completed"; a background monitor removes the
// folder shortly after the marker appears, and folders older than a day are swept away.
//
// The workspace root is per user and must be ours alone: a root that is a symbolic link, belongs
// to someone else or is open to others is refused, since the sweep deletes folders inside it and
// the terminal runs the scripts found there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "runner/executor.h"

namespace quobex::runner {

inline constexpr std::string_view kTerminalLaunchedOutput = "Launched in Terminal.";
inline constexpr std::string_view kTerminalCancelled = "Terminal launch was cancelled before it started.";
inline constexpr std::string_view kTerminalPrepareFailed =
    "Quobex could not prepare a temporary Terminal launcher. Check access to the temporary folder "
    "and try again.";

// The process starter: finds programs and starts them without waiting. The system's is the
// platform's (src/platform/linux/terminal_programs.h).
class TerminalProcessStarter {
 public:
  virtual ~TerminalProcessStarter() = default;
  // The full path of a program found by name on the search path, or an error.
  virtual Result<std::string> LookPath(const std::string& name) = 0;
  // Starts the program detached and lets go of it; an error when it could not start.
  virtual Result<> Start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Finds no program, so every launch fails as with no terminal program installed: the core starts
// no windows itself; the program hands in the platform's starter (src/platform/linux/).
class AbsentProcessStarter : public TerminalProcessStarter {
 public:
  Result<std::string> LookPath(const std::string& name) override;
  Result<> Start(const std::string& program, const std::vector<std::string>& args) override;
};

// Which interpreter runs the command inside the window.
enum class TerminalShell { sh = 0, PowerShell = 1 };

// How one launch runs.
struct TerminalPlan {
  TerminalShell shell = TerminalShell::sh;
  std::string interpreter;  // "/bin/sh", or the full path of pwsh for a "powershell:" line
  std::string wrapperPath;  // "command.sh" in the workspace folder
  std::string completionMarker;
  std::string wrapperContent;
  std::string completion;  // "leaveOpen" or "close"
};

// The plan for one launch into folder. A "powershell:" line (the same rule as a Windows build's)
// runs its script with pwsh, found beforehand at pwshPath; any other line runs under /bin/sh.
TerminalPlan newTerminalPlan(const TerminalLaunchRequest& request, const std::filesystem::path& folder,
                             std::string_view pwshPath = {});
// The command.sh text: the command run by its own interpreter (so neither an "exit" nor a syntax
// error in it can skip the marker), the marker, then "exit 0" for "close" or, for "leaveOpen", a
// message and an interactive shell left open. kParamsVariable is unset first, whatever the
// terminal inherited; an sh command with a parameter gets it as one single-quoted assignment in
// front of the command.
std::string shellWrapper(const TerminalPlan& plan, std::string_view command,
                         const std::optional<std::string>& parameter = std::nullopt);

// A terminal program this system tries, and how it is told to run a command.
struct TerminalEmulator {
  std::string name;
  std::vector<std::string> argsBeforeCommand;
};
// x-terminal-emulator, gnome-terminal, konsole, xterm, in that order.
const std::vector<TerminalEmulator>& terminalEmulators();
// The arguments that make the emulator run the wrapper script under /bin/sh.
std::vector<std::string> terminalEmulatorArguments(const TerminalEmulator& emulator,
                                                   const std::string& wrapperPath);

// What a launch says when no terminal could be started (or, for a "powershell:" line, pwsh is
// missing).
std::string terminalOpenFailure(TerminalShell shell);

// $XDG_RUNTIME_DIR/QuobexTerminal when that is an absolute path, else "QuobexTerminal" in tempDir.
std::filesystem::path terminalWorkspaceRoot(std::string_view xdgRuntimeDir,
                                            const std::filesystem::path& tempDir);
// The root for this process's environment.
std::filesystem::path defaultTerminalWorkspaceRoot();

struct TerminalLauncherOptions {
  // The wall clock the sweep compares modification times with; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::nanoseconds staleAfter = std::chrono::hours(24);
  std::chrono::nanoseconds cleanupPollInterval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds cleanupGracePeriod = std::chrono::seconds(2);
  std::chrono::nanoseconds cleanupTimeout = std::chrono::hours(24 * 7);
};

// One launch's folder.
struct TerminalWorkspace {
  std::string runID;  // the folder name without its "run-" prefix
  std::filesystem::path directory;
  std::filesystem::path completionMarker;
  TerminalPlan plan;
};

class LinuxTerminalLauncher : public TerminalLauncher {
 public:
  // Deletes stale workspaces at once.
  LinuxTerminalLauncher(std::shared_ptr<TerminalProcessStarter> starter, std::filesystem::path root,
                        TerminalLauncherOptions options = {});
  // Stops the monitor; folders it still watched are left to a later sweep.
  ~LinuxTerminalLauncher() override;
  LinuxTerminalLauncher(const LinuxTerminalLauncher&) = delete;
  LinuxTerminalLauncher& operator=(const LinuxTerminalLauncher&) = delete;

  ExecutionResult Launch(const Context& ctx, const TerminalLaunchRequest& request) override;

  // Removes the folders "run-*" (case-sensitive) in the root that are at least staleAfter old.
  // Silent: a missing or unsafe root, unreadable entries and failed removals are skipped.
  void cleanupStaleWorkspaces();

  const std::filesystem::path& root() const { return root_; }

 private:
  struct Watch {
    std::filesystem::path directory;
    std::filesystem::path marker;
    std::chrono::steady_clock::time_point deadline;
    std::optional<std::chrono::steady_clock::time_point> removeAt;
  };

  Result<TerminalWorkspace> createWorkspace(const TerminalLaunchRequest& request, std::string_view pwshPath);
  void monitorWorkspace(const TerminalWorkspace& workspace);
  void monitorLoop(std::stop_token stop);

  std::shared_ptr<TerminalProcessStarter> starter_;
  std::filesystem::path root_;
  TerminalLauncherOptions options_;

  // One thread watches every launched workspace; it ends when nothing is left to watch.
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<Watch> pending_;
  bool monitorRunning_ = false;
  std::jthread monitor_;
};

std::shared_ptr<LinuxTerminalLauncher> newLinuxTerminalLauncher(
    std::shared_ptr<TerminalProcessStarter> starter, std::filesystem::path root,
    TerminalLauncherOptions options = {});
// The launcher over the starter, rooted in defaultTerminalWorkspaceRoot(); over an
// AbsentProcessStarter when none is given.
std::shared_ptr<TerminalLauncher> newTerminalLauncher(
    std::shared_ptr<TerminalProcessStarter> starter = nullptr);

}  // namespace quobex::runner
