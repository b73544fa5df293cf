/*
 * Builds launch plans with newWindowsTerminalPlan and compares the wrapper script, marker path and
 * argument lists with exact strings, without starting a process. The command line picks the
 * interpreter and the completion word picks how the script ends; the interpreter's arguments
 * follow from both, and Windows Terminal's arguments wrap the interpreter's. The script leaves the
 * marker file in the working folder, so the path in its text and completionMarker must name the
 * same file.
 */
#include "runner/windows_terminal_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quobex::runner {
namespace {

using Args = std::vector<std::string>;

// A user name with an apostrophe puts a single quote into the temporary folder's path.
const std::string kFolder = R"(C:\Users\O'Brien\AppData\Local\Temp\QuobexTerminal\run-42)";

// Both plans share the same body, so the completion word may change nothing but the ending and the
// arguments: "close" appends exit 0, while "leaveOpen" appends nothing and passes -NoExit instead.
TEST(WindowsTerminalPlanTest, PowerShellScriptBytesAndArguments) {
  const std::string marker = kFolder + R"(\completed)";
  const std::string script = kFolder + R"(\command.ps1)";
  // The byte order mark makes Windows PowerShell read the script as UTF-8 rather than in the
  // system's code page. The marker is made in finally, so a command that throws still leaves it.
  const std::string body =
      "\xEF\xBB\xBF"
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\r\n"
      "$OutputEncoding = [System.Text.Encoding]::UTF8\r\n"
      "try {\r\n"
      "Get-Process | Sort-Object CPU\r\n"
      "} catch {\r\n"
      "    Write-Error $_\r\n"
      "} finally {\r\n"
      "    New-Item -ItemType File -Path "
      "'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\QuobexTerminal\\run-42\\completed' -Force | "
      "Out-Null\r\n"
      "}\r\n";

  windowsTerminalPlan close = newWindowsTerminalPlan(
      "id", "name", "  PowerShell:  Get-Process | Sort-Object CPU \t", "close", kFolder);
  EXPECT_EQ(close.shell, windowsTerminalShell::PowerShell);
  EXPECT_EQ(close.wrapperPath, script);
  EXPECT_EQ(close.completionMarker, marker);
  EXPECT_EQ(close.completion, "close");
  EXPECT_EQ(close.wrapperContent, body + "exit 0\r\n");
  EXPECT_EQ(windowsInterpreterArguments(close),
            (Args{"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script}));
  // A window of -1 asks Windows Terminal for a new window. What follows the program name repeats
  // windowsInterpreterArguments, so a change to those arguments must show in both lists.
  EXPECT_EQ(windowsTerminalArguments(close),
            (Args{"-w", "-1", "new-tab", "powershell.exe", "-NoLogo", "-NoProfile", "-ExecutionPolicy",
                  "Bypass", "-File", script}));

  windowsTerminalPlan open =
      newWindowsTerminalPlan("id", "name", "powershell:Get-Process | Sort-Object CPU", "leaveOpen", kFolder);
  EXPECT_EQ(open.completion, "leaveOpen");
  EXPECT_EQ(open.wrapperContent, body);
  EXPECT_EQ(windowsInterpreterArguments(open),
            (Args{"-NoLogo", "-NoProfile", "-NoExit", "-ExecutionPolicy", "Bypass", "-File", script}));
}

TEST(WindowsTerminalPlanTest, CommandPromptScriptBytesAndArguments) {
  const std::string script = kFolder + R"(\command.cmd)";
  const std::string head =
      "@echo off\r\n"
      "chcp 65001 >nul\r\n"
      "dir \"C:\\Program Files\"\r\n";

  windowsTerminalPlan close =
      newWindowsTerminalPlan("id", "name", " dir \"C:\\Program Files\"\n", "close", kFolder);
  EXPECT_EQ(close.shell, windowsTerminalShell::CommandPrompt);
  EXPECT_EQ(close.wrapperPath, script);
  EXPECT_EQ(close.completionMarker, kFolder + R"(\completed)");
  // %~dp0 expands to the folder of the running script with its closing backslash, so the marker's
  // path need not be written into the batch file, and the apostrophe in the folder needs no
  // quoting here.
  EXPECT_EQ(close.wrapperContent, head + "type nul > \"%~dp0completed\" & exit /b 0\r\n");
  EXPECT_EQ(windowsInterpreterArguments(close), (Args{"/D", "/C", "call", script}));
  EXPECT_EQ(windowsTerminalArguments(close),
            (Args{"-w", "-1", "new-tab", "cmd.exe", "/D", "/C", "call", script}));

  windowsTerminalPlan open =
      newWindowsTerminalPlan("id", "name", "dir \"C:\\Program Files\"", "Close", kFolder);
  EXPECT_EQ(open.completion, "leaveOpen") << "only the exact \"close\" closes";
  EXPECT_EQ(open.wrapperContent, head + "type nul > \"%~dp0completed\" & (goto) 2>nul\r\n");
  // /K keeps cmd.exe running after the script, where /C in the closing plan ends it.
  EXPECT_EQ(windowsInterpreterArguments(open), (Args{"/D", "/K", "call", script}));
}

TEST(WindowsTerminalPlanTest, ChoosingTheInterpreter) {
  struct Case {
    std::string line;
    windowsTerminalShell shell;
    std::string text;
  } cases[] = {
      {"PowerShell:Get-Process", windowsTerminalShell::PowerShell, "Get-Process"},
      {"  POWERSHELL:   Get-Date  ", windowsTerminalShell::PowerShell, "Get-Date"},
      // Eleven characters are longer than ten: an empty script.
      {"powershell:", windowsTerminalShell::PowerShell, ""},
      {"powershell", windowsTerminalShell::CommandPrompt, "powershell"},
      {"powershell.exe -Command x", windowsTerminalShell::CommandPrompt, "powershell.exe -Command x"},
      {"echo powershell: x", windowsTerminalShell::CommandPrompt, "echo powershell: x"},
  };
  for (const Case& c : cases) {
    std::string text;
    // The text is filled in for either answer: what follows the prefix when the result is true,
    // the line itself when it is false.
    bool ps = windowsPowerShellCommand(c.line, &text);
    EXPECT_EQ(ps, c.shell == windowsTerminalShell::PowerShell) << c.line;
    EXPECT_EQ(text, c.text) << c.line;
    EXPECT_EQ(newWindowsTerminalPlan("", "", c.line, "close", "D:\\w").shell, c.shell) << c.line;
  }
}

TEST(WindowsTerminalPlanTest, MarkerQuotesAreDoubled) {
  // A typographic apostrophe is a quote to PowerShell too.
  windowsTerminalPlan plan = newWindowsTerminalPlan("", "", "powershell: x", "close",
                                                    "C:\\Users\\D\xE2\x80\x99"
                                                    "Arcy\\run-1\\");
  // The folder ends in a backslash, yet just one may stand before "completed". The literal is
  // split before "Arcy" because a hex escape takes in each hex digit that follows, and A is one.
  EXPECT_EQ(plan.completionMarker,
            "C:\\Users\\D\xE2\x80\x99"
            "Arcy\\run-1\\completed");
  EXPECT_NE(plan.wrapperContent.find("-Path 'C:\\Users\\D\xE2\x80\x99\xE2\x80\x99"
                                     "Arcy\\run-1\\completed' -Force"),
            std::string::npos)
      << plan.wrapperContent;
  EXPECT_EQ(powerShellSingleQuoted("it's"), "'it''s'");
}

TEST(WindowsTerminalPlanTest, ProgramsAndFailureTexts) {
  EXPECT_EQ(windowsTerminalCandidates(), (Args{"wt.exe", "wt"}));
  EXPECT_EQ(windowsInterpreterCandidates(windowsTerminalShell::PowerShell),
            (Args{"powershell.exe", "powershell"}));
  EXPECT_EQ(windowsInterpreterCandidates(windowsTerminalShell::CommandPrompt), (Args{"cmd.exe", "cmd"}));
  EXPECT_EQ(windowsTerminalOpenFailure(windowsTerminalShell::PowerShell),
            "Quobex could not open Windows Terminal or PowerShell. Ensure PowerShell is available "
            "and try again.");
  EXPECT_EQ(windowsTerminalOpenFailure(windowsTerminalShell::CommandPrompt),
            "Quobex could not open Windows Terminal or Command Prompt. Ensure Command Prompt is "
            "available and try again.");
}

}  // namespace
}  // namespace quobex::runner
