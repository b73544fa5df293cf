/*
 * Builds the wrapper script and the argument lists that open a command in a Windows terminal,
 * without starting a program or writing a file. newWindowsTerminalPlan sorts the line into
 * PowerShell or Command Prompt, reduces the completion to one of two values and fills in the paths
 * and the script text. The argument functions then read the finished plan, so the script and the
 * way its interpreter is started agree on whether the window closes. No state is kept between
 * calls.
 */
#include "runner/windows_terminal_plan.h"

#include "base/text.h"
#include "models/command.h"

namespace quobex::runner {

namespace {

constexpr std::string_view kPowerShellPrefix = "powershell:";
constexpr std::string_view kCRLF = "\r\n";

// Folds just A-Z, by adding 32 ('P' is 80 and becomes 'p', 112), so the result does not depend on
// the locale.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A separator is added only where the folder lacks one: "C:\w" and "C:\w\" both give
// "C:\w\completed". An empty folder gives the bare name.
std::string windowsJoin(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

bool isClose(std::string_view completion) { return completion == models::kClose; }

}  // namespace

std::string windowsTerminalCompletion(std::string_view requested) {
  return std::string(requested == models::kClose ? models::kClose : models::kLeaveOpen);
}

// script may be null and is filled on both results. "  PowerShell: Get-Date " gives true and
// "Get-Date"; " dir " gives false and "dir"; a bare "powershell:" gives true and an empty script.
bool windowsPowerShellCommand(std::string_view line, std::string* script) {
  std::string_view trimmed = text::trimSpace(line);
  // Eleven bytes compared one by one: a multi-byte character can never match an ASCII letter.
  if (trimmed.size() > 10 && equalFoldASCII(trimmed.substr(0, kPowerShellPrefix.size()), kPowerShellPrefix)) {
    if (script) *script = text::trimmed(trimmed.substr(kPowerShellPrefix.size()));
    return true;
  }
  if (script) *script = std::string(trimmed);
  return false;
}

windowsTerminalPlan newWindowsTerminalPlan(std::string_view, std::string_view,
                                           std::string_view preparedCommand,
                                           std::string_view completionBehavior, std::string_view folder) {
  windowsTerminalPlan plan;
  plan.completion = windowsTerminalCompletion(completionBehavior);
  plan.completionMarker = windowsJoin(folder, "completed");
  std::string text;
  if (windowsPowerShellCommand(preparedCommand, &text)) {
    plan.shell = windowsTerminalShell::PowerShell;
    plan.wrapperPath = windowsJoin(folder, "command.ps1");
    plan.wrapperContent = powerShellWrapper(text, plan.completionMarker, plan.completion);
  } else {
    plan.shell = windowsTerminalShell::CommandPrompt;
    plan.wrapperPath = windowsJoin(folder, "command.cmd");
    // The batch text works out the marker's place itself, so the name "completed" in it must stay
    // the same as in plan.completionMarker.
    plan.wrapperContent = commandPromptWrapper(text, plan.completion);
  }
  return plan;
}

std::string powerShellSingleQuoted(std::string_view s) {
  std::string out = "'";
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::decodeRune(s, i);
    std::string_view piece = s.substr(i, r.size);
    out += piece;
    // A quote is written twice, so "it's" becomes 'it''s'. Bytes that do not decode are copied
    // once, unchanged.
    if (r.valid && (r.code == U'\'' || (r.code >= 0x2018 && r.code <= 0x201B))) out += piece;
    i += r.size;
  }
  out += '\'';
  return out;
}

std::string powerShellWrapper(std::string_view script, std::string_view completionMarker,
                              std::string_view completion) {
  // Windows PowerShell reads a script without this mark in the ANSI code page, which would garble
  // non-ASCII text in the command.
  std::string out = "\xEF\xBB\xBF";
  auto line = [&out](std::string_view l) {
    out += l;
    out += kCRLF;
  };
  line("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8");
  line("$OutputEncoding = [System.Text.Encoding]::UTF8");
  line("try {");
  line(script);
  line("} catch {");
  line("    Write-Error $_");
  line("} finally {");
  // The finally block also runs after a caught error, so a script that throws still leaves its
  // marker. Out-Null keeps the new file's listing out of the window.
  line("    New-Item -ItemType File -Path " + powerShellSingleQuoted(completionMarker) +
       " -Force | Out-Null");
  line("}");
  if (isClose(completion)) line("exit 0");
  return out;
}

// %~dp0 expands to the script's own folder with a trailing backslash, so the marker lands beside
// the script whatever directory the command changed to.
std::string commandPromptWrapper(std::string_view command, std::string_view completion) {
  std::string out;
  auto line = [&out](std::string_view l) {
    out += l;
    out += kCRLF;
  };
  line("@echo off");
  // cmd reads a batch file line by line in the current code page, so the switch to UTF-8 has to
  // come before the command.
  line("chcp 65001 >nul");
  line(command);
  // "/C" closes the window after "exit /b 0"; under "/K" leaving the script keeps the prompt.
  line(isClose(completion) ? "type nul > \"%~dp0completed\" & exit /b 0"
                           : "type nul > \"%~dp0completed\" & (goto) 2>nul");
  return out;
}

std::string windowsInterpreterName(windowsTerminalShell shell) {
  return shell == windowsTerminalShell::PowerShell ? "powershell.exe" : "cmd.exe";
}

std::vector<std::string> windowsTerminalCandidates() { return {"wt.exe", "wt"}; }

std::vector<std::string> windowsInterpreterCandidates(windowsTerminalShell shell) {
  if (shell == windowsTerminalShell::PowerShell) return {"powershell.exe", "powershell"};
  return {"cmd.exe", "cmd"};
}

std::vector<std::string> windowsInterpreterArguments(const windowsTerminalPlan& plan) {
  bool close = isClose(plan.completion);
  if (plan.shell == windowsTerminalShell::PowerShell) {
    std::vector<std::string> args = {"-NoLogo", "-NoProfile"};
    if (!close) args.emplace_back("-NoExit");
    // -File goes last because PowerShell hands everything after the path to the script as
    // arguments; a -NoExit placed behind it would not reach PowerShell itself.
    args.insert(args.end(), {"-ExecutionPolicy", "Bypass", "-File", plan.wrapperPath});
    return args;
  }
  // /D skips the AutoRun commands set in the registry.
  return {"/D", close ? "/C" : "/K", "call", plan.wrapperPath};
}

std::vector<std::string> windowsTerminalArguments(const windowsTerminalPlan& plan) {
  // Window -1 asks for a new window rather than a tab in an existing one.
  std::vector<std::string> args = {"-w", "-1", "new-tab", windowsInterpreterName(plan.shell)};
  for (std::string& a : windowsInterpreterArguments(plan)) args.push_back(std::move(a));
  return args;
}

std::string windowsTerminalOpenFailure(windowsTerminalShell shell) {
  if (shell == windowsTerminalShell::PowerShell) {
    return "Quobex could not open Windows Terminal or PowerShell. Ensure PowerShell is available "
           "and try again.";
  }
  return "Quobex could not open Windows Terminal or Command Prompt. Ensure Command Prompt is "
         "available and try again.";
}

}  // namespace quobex::runner
