// The window's operations on the saved commands and sensors and on the host settings, and the runs
// it starts. Every change of "config.json" is one settings update; a run holds no lock while it
// runs and records itself by command ID once it has ended.
#include "app/page/command_ops.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "diagnostics/logger.h"

namespace quobex::app {

namespace {

constexpr std::string_view kCommandNotFound = "command not found";

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

RunResult toRunResult(const runner::ExecutionResult& r) {
  return RunResult{
      .success = r.Success, .executionState = r.ExecutionState, .runId = r.RunID, .output = r.Output};
}

}  // namespace

Result<DashboardData> CommandOps::SaveCommand(const CommandSaveRequest& request) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());

  models::Command cmd = request.command;
  cmd.id = text::trimmed(cmd.id);
  if (cmd.id.empty()) return fail("command ID is required");
  if (text::trimSpace(cmd.name).empty()) return fail("name is required");
  if (text::trimSpace(cmd.command).empty()) return fail("command text is required");
  if (cmd.kind.empty()) cmd.kind = models::kKindCommand;

  auto saved = settings_.update([&cmd](config::Config& cfg) -> Result<config::Change> {
    for (auto& existing : cfg.commands) {
      if (!text::equalFold(existing.id, cmd.id)) continue;
      models::Command next = cmd;
      // The form does not carry the run record; it stays with the command.
      if (!next.lastRun) next.lastRun = existing.lastRun;
      if (!next.lastOutcome) next.lastOutcome = existing.lastOutcome;
      if (!next.lastResponse) next.lastResponse = existing.lastResponse;
      if (next.numRuns == 0) next.numRuns = existing.numRuns;
      existing = std::move(next);
      return config::Change::Save;
    }
    cfg.commands.push_back(cmd);
    return config::Change::Save;
  });
  if (!saved) return std::unexpected(saved.error());
  if (listsChanged_) listsChanged_();
  return dashboard_();
}

Result<DashboardData> CommandOps::DeleteCommand(const std::string& id) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  // Saved also when nothing matched, so the answer reflects the file as written.
  auto saved = settings_.update([&id](config::Config& cfg) -> Result<config::Change> {
    std::erase_if(cfg.commands, [&id](const models::Command& c) { return text::equalFold(c.id, id); });
    return config::Change::Save;
  });
  if (!saved) return std::unexpected(saved.error());
  if (listsChanged_) listsChanged_();
  return dashboard_();
}

Result<DashboardData> CommandOps::MoveCommand(const std::string& id, int offset) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  bool swapped = false;
  auto saved = settings_.update([&id, offset, &swapped](config::Config& cfg) -> Result<config::Change> {
    auto& list = cfg.commands;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!text::equalFold(list[i].id, id)) continue;
      const int64_t target = static_cast<int64_t>(i) + offset;
      // Moving past either end is not an error; there is simply nothing to save.
      if (target < 0 || target >= static_cast<int64_t>(list.size())) return config::Change::NothingToSave;
      std::swap(list[i], list[static_cast<std::size_t>(target)]);
      swapped = true;
      return config::Change::Save;
    }
    return fail(std::string(kCommandNotFound));
  });
  if (!saved) return std::unexpected(saved.error());
  if (swapped && listsChanged_) listsChanged_();
  return dashboard_();
}

Result<RunResult> CommandOps::RunCommand(const std::string& id) { return runAndRecord(id, ""); }

Result<RunResult> CommandOps::RunCommandWithParameters(const std::string& id, const std::string& parameters) {
  return runAndRecord(id, parameters);
}

Result<RunResult> CommandOps::runAndRecord(const std::string& id, const std::string& parameters) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  auto cfg = settings_.current();
  const models::Command* item = runner::findSavedItem(*cfg, id, runner::anySavedItemByID());
  if (!item) return fail(std::string(kCommandNotFound));
  return toRunResult(runs_.run(Context::background(), *executor_, *cfg, *item, parameters).result);
}

Result<RunResult> CommandOps::TestCommand(const CommandTestRequest& request) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  auto cfg = settings_.current();

  std::string line = text::trimmed(request.command);
  if (line.empty()) return fail("command text is required");

  models::Command cmd;
  cmd.kind = models::kKindCommand;
  cmd.command = std::move(line);
  cmd.allowParameters = request.allowParameters;
  cmd.executionMode =
      request.executionMode == models::kModeTerminal ? models::kModeTerminal : models::kModeBackground;
  cmd.terminalCompletionBehavior =
      request.terminalCompletionBehavior == models::kClose ? models::kClose : models::kLeaveOpen;

  const auto start = std::chrono::steady_clock::now();
  logger_.Log(diagnostics::kLevelInfo, diagnostics::kCategoryCommand, "Test command started");

  // A text that could not take the parameter it accepts says so here, with or without one, so the
  // person sees it while editing rather than when a phone is refused.
  runner::ExecutionResult result;
  if (Result<void> usable = runner::checkParameterUse(cmd); !usable) {
    result.Output = usable.error().message;
    result.FailureKind = runner::kFailureUnknown;
  } else {
    result = executor_->ExecuteCommandContext(Context::background(), cmd, request.parameters,
                                              config::runTimeoutSeconds(cfg->commandTimeoutSeconds));
  }
  // A terminal that could not be opened is the form's error, not a test outcome.
  if (cmd.executionMode == models::kModeTerminal && !result.Success) return fail(result.Output);

  logger_.Log(
      result.Success ? diagnostics::kLevelSuccess : diagnostics::kLevelError, diagnostics::kCategoryCommand,
      "Test command completed",
      {{"success", result.Success ? "true" : "false"}, {"durationMs", std::to_string(millisSince(start))}});
  return toRunResult(result);
}

Result<DashboardData> CommandOps::SaveSettings(const SettingsSaveRequest& request) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  if (request.port < 1024 || request.port > 65535) return fail("port must be between 1024 and 65535");
  std::vector<std::string> keys = config::NormalizeAPIKeys(request.apiKeys, "");
  if (keys.empty()) return fail("at least one API key is required");

  auto saved = settings_.update([&](config::Config& cfg) -> Result<config::Change> {
    std::string name = text::trimmed(request.name);
    cfg.name = name.empty() ? std::string(config::kDefaultName) : std::move(name);
    cfg.port = static_cast<int>(request.port);  // checked above
    cfg.apiKeys = keys;
    cfg.apiKey.clear();
    cfg.advertiseForIOS = request.advertiseForIOS;
    cfg.commandTimeoutSeconds = request.commandTimeoutSeconds < 1 ? config::kDefaultCommandTimeoutSeconds
                                                                  : request.commandTimeoutSeconds;
    return config::Change::Save;
  });
  if (!saved) return std::unexpected(saved.error());
  // A new port or advertisement takes effect at the next restart of the host services.
  return dashboard_();
}

void CommandOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "SaveCommand", this, keepAlive, &CommandOps::SaveCommand);
  bindOp(d, "DeleteCommand", this, keepAlive, &CommandOps::DeleteCommand);
  bindOp(d, "MoveCommand", this, keepAlive, &CommandOps::MoveCommand);
  bindOp(d, "RunCommand", this, keepAlive, &CommandOps::RunCommand);
  bindOp(d, "RunCommandWithParameters", this, keepAlive, &CommandOps::RunCommandWithParameters);
  bindOp(d, "TestCommand", this, keepAlive, &CommandOps::TestCommand);
  bindOp(d, "SaveSettings", this, keepAlive, &CommandOps::SaveSettings);
}

}  // namespace quobex::app
