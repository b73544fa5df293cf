// How a Windows build opens a terminal-mode command: the wrapper script it writes into the launch's
// workspace and the programs and arguments it starts. Pure text, kept exact so that a Windows build
// and this one agree byte for byte; the launcher of this system is in terminal_launcher.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quobex::runner {

enum class windowsTerminalShell { CommandPrompt = 0, PowerShell = 1 };

struct windowsTerminalPlan {
  windowsTerminalShell shell = windowsTerminalShell::CommandPrompt;
  std::string wrapperPath;       // "command.ps1" or "command.cmd" in the workspace folder
  std::string completionMarker;  // "completed" in the workspace folder
  std::string wrapperContent;    // the script's bytes
  std::string completion;        // "leaveOpen" or "close"
};

// "close" only when the request says exactly that; anything else leaves the window open.
std::string windowsTerminalCompletion(std::string_view requested);

// The plan for one launch into folder (a Windows path). The command's ID and name are not used:
// neither the script nor the window carries them.
windowsTerminalPlan newWindowsTerminalPlan(std::string_view commandID, std::string_view commandName,
                                           std::string_view preparedCommand,
                                           std::string_view completionBehavior, std::string_view folder);

// The trimmed line is a PowerShell line when it is longer than 10 characters and begins with
// "powershell:" in any letter case; script receives the rest, trimmed.
bool windowsPowerShellCommand(std::string_view line, std::string* script);

// The PowerShell wrapper: UTF-8 with a byte order mark, CRLF line ends, the script inside
// try/catch/finally, the marker created in the finally block, "exit 0" last for "close".
std::string powerShellWrapper(std::string_view script, std::string_view completionMarker,
                              std::string_view completion);
// The Command Prompt wrapper: no byte order mark, CRLF line ends, the marker created beside the
// script after the command.
std::string commandPromptWrapper(std::string_view command, std::string_view completion);

// A PowerShell single-quoted literal; U+2018-U+201B count as quotes there and are doubled too.
std::string powerShellSingleQuoted(std::string_view s);

// "powershell.exe" or "cmd.exe".
std::string windowsInterpreterName(windowsTerminalShell shell);
// The names tried on the search path, in order.
std::vector<std::string> windowsTerminalCandidates();  // "wt.exe", "wt"
std::vector<std::string> windowsInterpreterCandidates(windowsTerminalShell shell);
// The interpreter's arguments for the plan (the table of the launch algorithm).
std::vector<std::string> windowsInterpreterArguments(const windowsTerminalPlan& plan);
// Windows Terminal's arguments: "-w", "-1", "new-tab", the interpreter and its arguments.
std::vector<std::string> windowsTerminalArguments(const windowsTerminalPlan& plan);
// What a launch says when neither Windows Terminal nor the interpreter could be started.
std::string windowsTerminalOpenFailure(windowsTerminalShell shell);

}  // namespace quobex::runner
