// The window's scheduled-task operations. Each opens its own store over "schedules.json" for one
// step; the store's file lock and by-ID changes keep the host services' long-lived store and these
// from dropping each other's work. Nothing here restarts the host services: the page does that
// after a save or a delete, so their runner works from the new file.
#include <chrono>

#include "app/app.h"
#include "schedules/runner.h"
#include "schedules/store.h"

namespace quobex::app {

std::vector<models::ScheduledTask> App::GetSchedules() {
  auto store = schedules::NewStore(paths_.schedulesPath);
  (void)store->Load();  // what could be read is listed
  return store->List();
}

Result<DashboardData> App::SaveSchedule(const models::ScheduledTask& task) {
  if (auto r = loadConfig(); !r) return std::unexpected(r.error());
  auto cfg = currentConfig();
  auto store = schedules::NewStore(paths_.schedulesPath);
  // A file that cannot be read is reported by the change itself, which then leaves it alone.
  (void)store->Load();
  auto outcome = store->Upsert(task, cfg->commands);
  if (!outcome.saved) return std::unexpected(outcome.saved.error());
  return GetDashboard();
}

Result<DashboardData> App::DeleteSchedule(const std::string& id) {
  auto store = schedules::NewStore(paths_.schedulesPath);
  (void)store->Load();
  // An unknown ID is no error; a deletion that could not be saved is.
  if (auto deleted = store->Delete(id); !deleted) return std::unexpected(deleted.error());
  return GetDashboard();
}

Result<RunResult> App::RunSchedule(const std::string& id) {
  if (auto r = loadConfig(); !r) return std::unexpected(r.error());
  auto cfg = currentConfig();
  auto store = schedules::NewStore(paths_.schedulesPath);
  (void)store->Load();

  // A runner for this one run; it never ticks.
  schedules::RunnerOptions runnerOptions = options_.api.runner;
  if (!runnerOptions.notifier) runnerOptions.notifier = options_.api.notifier;
  schedules::Runner runner(store, cfg->commands, cfg->commandTimeoutSeconds, runnerOptions);
  runner.SetExecutor(commandExecutor_);

  logger_->Log(diagnostics::kLevelInfo, diagnostics::kCategorySchedule, "Scheduled task run requested",
               {{"id", id}});
  auto started = std::chrono::steady_clock::now();
  auto outcome = runner.RunNowContextWithSourceResult(Context::Background(), id, schedules::kRunSourceRunNow);
  auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  const runner::RunOutcome& result = outcome.result;
  logger_->Log(result.Success ? diagnostics::kLevelSuccess : diagnostics::kLevelError,
               diagnostics::kCategorySchedule, "Scheduled task run completed",
               {{"id", id},
                {"success", result.Success ? "true" : "false"},
                {"durationMs", std::to_string(durationMs)}});
  return RunResult{
      .success = result.Success,
      .executionState = result.ExecutionState,
      .runId = result.RunID,
      .output = result.Output,
  };
}

void App::requestDeviceApproval(const models::TrustedDevice& device) {
  Shell* s = ctx_.load();
  if (!s) return;
  s->ShowWindow();
  s->UnminimiseWindow();
  emit("trusted-device-approval-requested", json::Encode(device));
}

void App::bindScheduleAndDeviceOperations(Dispatcher& d) {
  auto self = shared_from_this();
  d.Bind("GetSchedules",
         std::function<Result<std::vector<models::ScheduledTask>>()>(
             [self]() -> Result<std::vector<models::ScheduledTask>> { return self->GetSchedules(); }));
  d.Bind("SaveSchedule", std::function<Result<DashboardData>(const models::ScheduledTask&)>(
                             [self](const models::ScheduledTask& task) { return self->SaveSchedule(task); }));
  d.Bind("DeleteSchedule", std::function<Result<DashboardData>(const std::string&)>(
                               [self](const std::string& id) { return self->DeleteSchedule(id); }));
  d.Bind("RunSchedule", std::function<Result<RunResult>(const std::string&)>(
                            [self](const std::string& id) { return self->RunSchedule(id); }));
  d.Bind("RemoveTrustedDevice", std::function<Result<DashboardData>(const std::string&)>(
                                    [self](const std::string& id) { return self->RemoveTrustedDevice(id); }));
  d.Bind("DeleteTrustedDevice", std::function<Result<DashboardData>(const std::string&)>(
                                    [self](const std::string& id) { return self->DeleteTrustedDevice(id); }));
  d.Bind("RequestTrustedDeviceReapproval",
         std::function<Result<DashboardData>(const std::string&)>(
             [self](const std::string& id) { return self->RequestTrustedDeviceReapproval(id); }));
  d.Bind("ResolveTrustedDeviceApproval", std::function<Result<DashboardData>(const std::string&, bool)>(
                                             [self](const std::string& id, bool approve) {
                                               return self->ResolveTrustedDeviceApproval(id, approve);
                                             }));
}

}  // namespace quobex::app
