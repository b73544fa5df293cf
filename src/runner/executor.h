// The command executor: runs one saved command with an optional parameter, in the background
// (captured, waited for, bounded by a time limit) or through the terminal launcher. It keeps no
// state between runs and takes no lock; runs may overlap freely.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "models/command.h"
#include "runner/param_quoting.h"

namespace quobex::runner {

using ExecutionState = std::string;
inline constexpr std::string_view kExecutionCompleted = "completed";
inline constexpr std::string_view kExecutionLaunched = "launched";
inline constexpr std::string_view kExecutionFailed = "";

using FailureKind = std::string;
inline constexpr std::string_view kFailureNone = "none";
inline constexpr std::string_view kFailureTimeout = "timeout";
inline constexpr std::string_view kFailureUnknown = "unknown";
inline constexpr std::string_view kFailureTerminalUnavailable = "terminalUnavailable";

// The outcome of one run; each caller turns it into its own reply or run record.
struct ExecutionResult {
  bool Success = false;
  runner::ExecutionState ExecutionState;
  std::string RunID;  // a terminal launch's workspace run ID; empty for background runs
  std::string Output;
  // Present only when a background process was started and waited for without a time-out.
  std::optional<int> ExitCode;
  bool TimedOut = false;
  runner::FailureKind FailureKind;
};

struct TerminalLaunchRequest {
  std::string CommandID;
  std::string CommandName;
  std::string PreparedCommand;     // the command line with the parameter (or references to it) in it
  std::string CompletionBehavior;  // "leaveOpen" or "close"
  // The value of kParamsVariable that the references in an sh line read; absent when it has none.
  std::optional<std::string> parameter;
};

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  // Opens the window and returns without waiting for the command.
  virtual ExecutionResult Launch(const Context& ctx, const TerminalLaunchRequest& request) = 0;
};

// Opens no window; for tests and builds without terminal windows.
class UnavailableTerminalLauncher : public TerminalLauncher {
 public:
  ExecutionResult Launch(const Context& ctx, const TerminalLaunchRequest& request) override;
};

// Whose quoting a prepared command line follows: the Windows interpreters' (kept exactly, as
// text), or this system's, where the "cmd" kind runs under /bin/sh.
enum class ShellSyntax { kWindows, kPosix };

// Windows quoting of a (trimmed) parameter: for a "powershell:" command in single quotes with
// each single quote (U+0027 and U+2018-U+201B) doubled, otherwise in double quotes with each
// double quote doubled. Control characters become blanks first.
std::string shellQuotedParameter(std::string_view command_text, std::string_view param);

// A command line ready to run and the parameter its references read.
struct PreparedLine {
  std::string line;
  // The value of kParamsVariable in the run's environment. Without one the variable is removed
  // from it, so a value the host itself inherited never reaches a command.
  std::optional<std::string> parameter;
};

// The command text with the trimmed parameter put in (every "{params}" replaced, or appended
// after a blank); the text unchanged when the parameter is not accepted or empty. Control
// characters in the parameter become blanks first. Windows syntax quotes the parameter the same
// way at every place (shellQuotedParameter), as text. This system's puts it in for the quoting
// context at each place (substituteParameter): an sh line refers to the parameter, which it reads
// from its environment; a "powershell:" text holds it quoted. Fails, with the text for the
// person, when the parameter cannot be used in this command (substituteParameter); a run without
// a parameter is never checked.
Result<PreparedLine> parameterizedCommand(std::string_view command_text, std::string_view param,
                                          bool accepted, ShellSyntax syntax = ShellSyntax::kPosix);
// A parameter is accepted when the command allows parameters or holds "{params}".
Result<PreparedLine> PrepareCommand(std::string_view param, const models::Command& command,
                                    ShellSyntax syntax = ShellSyntax::kPosix);
// Whether the command can take the parameter it accepts: the refusal every run with a parameter
// would get (a text substituteParameter cannot prove or refuses), whatever the parameter; a
// command that accepts none passes.
Result<void> checkParameterUse(const models::Command& command);

// How a Windows build starts a command line: the program, its arguments and the process
// command line (each part quoted by the usual Windows rule).
struct WindowsCommand {
  std::string program;
  std::vector<std::string> args;
  std::string commandLine;
};
WindowsCommand buildCommand(std::string_view line);
// One argument quoted by the usual Windows rule.
std::string windowsQuotedArg(std::string_view arg);

// How this system starts a command line: "powershell:" lines as `pwsh -NoProfile -Command
// SCRIPT`, every other line as `/bin/sh -c LINE`, with kParamsVariable set in the environment to
// the prepared parameter, or removed from it.
process::Invocation buildShellCommand(const PreparedLine& prepared);

struct ExecutorOptions {
  // The search path for the interpreters, also given to the commands as PATH; the host's own
  // when absent.
  std::optional<std::string> searchPath;
  // How long output is still read from processes a finished command left behind.
  std::chrono::milliseconds drain = std::chrono::milliseconds(250);
};

class Executor {
 public:
  explicit Executor(std::shared_ptr<TerminalLauncher> launcher, ExecutorOptions options = {});

  // ExecuteCommandContext with a Context that never fires.
  ExecutionResult ExecuteCommand(const models::Command& command, std::string_view param, int timeoutSeconds) const;
  // Terminal-mode commands go to the launcher (the time limit is not used); all others run in
  // the background. The caller's record is not changed.
  ExecutionResult ExecuteCommandContext(const Context& ctx, const models::Command& command, std::string_view param,
                                   int timeoutSeconds) const;
  // Runs one command line in the background and waits for it, at most timeoutSeconds.
  ExecutionResult ExecuteContext(const Context& ctx, const PreparedLine& prepared, int timeoutSeconds) const;
  // The same for a line that takes no parameter.
  ExecutionResult ExecuteContext(const Context& ctx, std::string_view commandLine, int timeoutSeconds) const;

  TerminalLauncher& launcher() const { return *launcher_; }

 private:
  std::shared_ptr<TerminalLauncher> launcher_;
  ExecutorOptions options_;
};

// An executor over a new terminal launcher of this system (newTerminalLauncher), which sweeps
// stale terminal workspaces as it is built.
Executor NewExecutor(ExecutorOptions options = {});

// The one executor of the process, shared by the window, the local API and the schedule runners;
// built on first use, so the program calls it at start to have stale workspaces swept then.
Executor& defaultExecutor();
// The same executor, for owners that hold it by shared pointer.
std::shared_ptr<Executor> sharedDefaultExecutor();

}  // namespace quobex::runner
