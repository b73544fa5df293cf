/*
 * Turns a stored command and an optional parameter into a result, either by running it under a
 * shell or by handing it to a terminal launcher. The parameter is first cleaned and placed into
 * the command text, giving a prepared line; a refusal there ends the call before anything starts.
 * Background runs then build an interpreter call, run it under a deadline and map the process
 * outcome to output, exit code and failure kind. A "powershell:" prefix on the text picks both the
 * quoting and the interpreter, so the two have to agree on how it is recognised.
 */
#include "runner/executor.h"

#include <cerrno>
#include <utility>

#include "base/text.h"
#include "runner/terminal_launcher.h"

namespace quobex::runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPowerShellPrefix = "powershell:";

// Letter case and outer spaces don't matter: "  PowerShell: Get-Date" counts. Callers that cut the
// prefix off must trim first, so that it sits at position 0.
bool isPowerShell(std::string_view command_text) {
  return text::toLower(text::trimSpace(command_text)).starts_with(kPowerShellPrefix);
}

// A parameter must never start a new line of whatever reads the command line.
std::string blankControls(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be blanked.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  return out;
}

// PowerShell takes U+2018-U+201B as single quotes too, so each is doubled like the plain one.
std::string powerShellQuoted(std::string_view param) {
  std::string s = blankControls(param);
  std::string out = "'";
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::decodeRune(s, i);
    std::string_view piece(s.data() + i, r.size);
    // Compares whole code points, since the curly quotes take three bytes in UTF-8; bytes that
    // don't decode are copied through undoubled.
    bool quote = r.valid && (r.code == U'\'' || (r.code >= 0x2018 && r.code <= 0x201B));
    out += piece;
    if (quote) out += piece;
    i += r.size;
  }
  out += '\'';
  return out;
}

// An inner quote is doubled, so a"b becomes "a""b".
std::string doubleQuoted(std::string_view param) {
  std::string out = "\"";
  for (char c : blankControls(param)) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// Keeps whatever the command printed before the limit, with the timeout notice after a blank line;
// with no output the notice stands alone.
ExecutionResult timedOutResult(std::string_view output, int timeoutSeconds) {
  ExecutionResult r;
  r.Output = std::string(output);
  if (!r.Output.empty()) r.Output += "\n\n";
  r.Output += "Command timed out after " + std::to_string(timeoutSeconds) + " seconds.";
  r.TimedOut = true;
  r.FailureKind = kFailureTimeout;
  return r;
}

// A parameter that this command cannot take: nothing was started.
ExecutionResult refusedResult(std::string message) {
  ExecutionResult r;
  r.Output = std::move(message);
  r.FailureKind = kFailureUnknown;
  return r;
}

}  // namespace

ExecutionResult UnavailableTerminalLauncher::Launch(const Context&, const TerminalLaunchRequest&) {
  ExecutionResult r;
  r.Output = "Terminal windows are not available.";
  r.FailureKind = kFailureTerminalUnavailable;
  return r;
}

std::string shellQuotedParameter(std::string_view command_text, std::string_view param) {
  return isPowerShell(command_text) ? powerShellQuoted(param) : doubleQuoted(param);
}

// For POSIX sh the trimmed parameter is also returned beside the line, to travel in an environment
// variable; PowerShell text and the other syntax carry it in the line alone. Without a placeholder
// the parameter goes at the end: outside POSIX, ping with "a b" gives ping "a b".
Result<PreparedLine> parameterizedCommand(std::string_view command_text, std::string_view param,
                                          bool accepted, ShellSyntax syntax) {
  // Blanked first, so a parameter of control characters alone counts as empty.
  std::string blanked = blankControls(param);
  std::string_view p = text::trimSpace(blanked);
  // The text goes out unchanged here, so a placeholder in it stays as written when the parameter
  // is empty.
  if (!accepted || p.empty()) return PreparedLine{std::string(command_text), std::nullopt};
  bool has_placeholder = command_text.find(kParamsPlaceholder) != std::string_view::npos;

  if (syntax == ShellSyntax::kPosix) {
    bool sh = !isPowerShell(command_text);
    ScriptLanguage language = sh ? ScriptLanguage::sh : ScriptLanguage::PowerShell;
    Result<std::string> line = has_placeholder ? substituteParameter(command_text, p, language)
                                               : appendParameter(command_text, p, language);
    if (!line) return fail(line.error());
    return PreparedLine{std::move(*line), sh ? std::optional<std::string>(p) : std::nullopt};
  }

  std::string quoted = shellQuotedParameter(command_text, p);
  if (!has_placeholder) return PreparedLine{std::string(command_text) + " " + quoted, std::nullopt};
  std::string out;
  std::size_t at = 0;
  // The search moves through the original text, not the result, so a parameter that itself
  // contains the placeholder is not expanded again.
  for (std::size_t hit; (hit = command_text.find(kParamsPlaceholder, at)) != std::string_view::npos;
       at = hit + kParamsPlaceholder.size()) {
    out.append(command_text.substr(at, hit - at));
    out += quoted;
  }
  out.append(command_text.substr(at));
  return PreparedLine{std::move(out), std::nullopt};
}

Result<PreparedLine> PrepareCommand(std::string_view param, const models::Command& command,
                                    ShellSyntax syntax) {
  // A placeholder in the text is enough to accept a parameter, even with allowParameters off.
  bool accepted = command.allowParameters || command.command.find(kParamsPlaceholder) != std::string::npos;
  return parameterizedCommand(command.command, param, accepted, syntax);
}

Result<void> checkParameterUse(const models::Command& command) {
  // A decimal integer passes every value check, so only the text's own refusal remains.
  Result<PreparedLine> prepared = PrepareCommand("1", command);
  if (!prepared) return fail(prepared.error());
  return {};
}

// Follows the usual Windows argument-splitting rules, where backslashes are special only before a
// quote. For example, say "hi" becomes "say \"hi\"", and an empty argument becomes "" so that it
// isn't lost.
std::string windowsQuotedArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needs_backslash = arg.find_first_of("\"\\") != std::string_view::npos;
  bool has_space = arg.find_first_of(" \t") != std::string_view::npos;
  if (!needs_backslash && !has_space) return std::string(arg);
  if (!needs_backslash) return "\"" + std::string(arg) + "\"";

  std::string out;
  if (has_space) out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The run of backslashes is already in the output, so adding slashes + 1 more makes 2n + 1:
      // one backslash before a quote becomes three, read back as one backslash and a literal
      // quote.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (has_space) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

// Gives the same call in two forms, as separate arguments and as one quoted command line; both
// come from wc.args, so they stay in step.
WindowsCommand buildCommand(std::string_view line) {
  std::string_view trimmed = text::trimSpace(line);
  WindowsCommand wc;
  if (isPowerShell(trimmed)) {
    wc.program = "powershell.exe";
    wc.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
               std::string(text::trimSpace(trimmed.substr(kPowerShellPrefix.size())))};
  } else {
    wc.program = "cmd.exe";
    wc.args = {"/C", std::string(trimmed)};
  }
  wc.commandLine = windowsQuotedArg(wc.program);
  for (const std::string& a : wc.args) wc.commandLine += " " + windowsQuotedArg(a);
  return wc;
}

process::Invocation buildShellCommand(const PreparedLine& prepared) {
  std::string_view trimmed = text::trimSpace(prepared.line);
  process::Invocation invocation;
  if (isPowerShell(trimmed)) {
    invocation.program = "pwsh";
    invocation.args = {"-NoProfile", "-Command",
                       std::string(text::trimSpace(trimmed.substr(kPowerShellPrefix.size())))};
  } else {
    invocation.program = "/bin/sh";
    invocation.args = {"-c", std::string(trimmed)};
  }
  const std::string variable(kParamsVariable);
  if (prepared.parameter) {
    invocation.env.push_back(variable + "=" + *prepared.parameter);
  } else {
    // Removes a value inherited from the host's own environment, which the script would otherwise
    // take for its parameter.
    invocation.unsetEnv.push_back(variable);
  }
  return invocation;
}

Executor::Executor(std::shared_ptr<TerminalLauncher> launcher, ExecutorOptions options)
    : launcher_(std::move(launcher)), options_(std::move(options)) {
  // Launch is called through this pointer without a null check, so a missing launcher is replaced
  // by one that reports terminals as unavailable.
  if (!launcher_) launcher_ = std::make_shared<UnavailableTerminalLauncher>();
}

ExecutionResult Executor::ExecuteCommand(const models::Command& command, std::string_view param,
                                    int timeoutSeconds) const {
  return ExecuteCommandContext(Context::background(), command, param, timeoutSeconds);
}

ExecutionResult Executor::ExecuteCommandContext(const Context& ctx, const models::Command& command,
                                           std::string_view param, int timeoutSeconds) const {
  // Normalizing changes the command, so it works on a copy, and the mode is read only afterwards.
  models::Command c = command;
  models::NormalizeCommandExecution(c);
  Result<PreparedLine> prepared = PrepareCommand(param, c);
  if (!prepared) return refusedResult(prepared.error().message);
  // The timeout is not passed on to the launcher; it applies to background runs alone.
  if (c.executionMode == models::kModeTerminal) {
    return launcher_->Launch(
        ctx, TerminalLaunchRequest{c.id, c.name, std::move(prepared->line), c.terminalCompletionBehavior,
                                   std::move(prepared->parameter)});
  }
  return ExecuteContext(ctx, *prepared, timeoutSeconds);
}

ExecutionResult Executor::ExecuteContext(const Context& ctx, std::string_view commandLine,
                                    int timeoutSeconds) const {
  return ExecuteContext(ctx, PreparedLine{std::string(commandLine), std::nullopt}, timeoutSeconds);
}

ExecutionResult Executor::ExecuteContext(const Context& ctx, const PreparedLine& prepared,
                                    int timeoutSeconds) const {
  // A zero or negative limit starts nothing and reports a timeout at once.
  if (timeoutSeconds <= 0) return timedOutResult("", timeoutSeconds);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  Context run_ctx = Context::withDeadline(ctx, deadline);

  process::Invocation invocation = buildShellCommand(prepared);
  if (options_.searchPath) invocation.env.push_back("PATH=" + *options_.searchPath);
  process::Outcome o = process::run(run_ctx, invocation, process::Options{options_.drain});

  std::string output(text::trimSpace(o.output));
  // The clock is checked before the outcome, so a command that ends at or after the deadline
  // counts as timed out even with exit code 0. It also means that a kill seen further down did not
  // come from the deadline.
  if (Clock::now() >= deadline) return timedOutResult(output, timeoutSeconds);

  ExecutionResult r;
  std::string error;
  if (!o.started) {
    error = o.startError;
  } else if (o.killed && !o.exitCode) {
    // Ended by the caller's cancellation, which terminates the interpreter with code 1.
    r.ExitCode = 1;
    error = "exit status 1";
  } else if (o.exitCode) {
    r.ExitCode = *o.exitCode;
    if (*o.exitCode != 0) error = "exit status " + std::to_string(*o.exitCode);
  } else if (o.signal != 0) {
    // A process ended by a signal has no exit code, so -1 stands in and the text names the signal.
    r.ExitCode = -1;
    error = process::signalText(o.signal);
  } else {
    error = "wait: " + errnoText(ECHILD);
  }

  if (error.empty()) {
    r.Success = true;
    r.ExecutionState = kExecutionCompleted;
    r.Output = std::move(output);
    r.FailureKind = kFailureNone;
    return r;
  }
  // The command's own output wins over the error text: exit code 3 with nothing printed gives
  // "exit status 3", otherwise the printed text is shown and the code remains in ExitCode where
  // one was set.
  r.Output = output.empty() ? std::move(error) : std::move(output);
  r.FailureKind = kFailureUnknown;
  return r;
}

Executor NewExecutor(ExecutorOptions options) { return Executor(newTerminalLauncher(), std::move(options)); }

// The share returned here is dropped at once; the reference stays valid because the static below
// holds its own until exit.
Executor& defaultExecutor() { return *sharedDefaultExecutor(); }

std::shared_ptr<Executor> sharedDefaultExecutor() {
  // Every holder keeps a share, so one still using it after this static has gone at exit is safe.
  static const std::shared_ptr<Executor> executor = std::make_shared<Executor>(NewExecutor());
  return executor;
}

}  // namespace quobex::runner
