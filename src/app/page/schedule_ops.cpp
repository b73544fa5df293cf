// Nothing here restarts the host services: the page does that after a save or a delete, so their
// runner works from the new file.
#include "app/page/schedule_ops.h"

#include <chrono>

#include "base/context.h"
#include "schedules/store.h"

namespace quobex::app {

Result<std::vector<models::ScheduledTask>> ScheduleOps::GetSchedules() {
  auto store = schedules::NewStore(settings_.paths().schedulesPath);
  (void)store->Load();  // what could be read is listed
  return store->List();
}

Result<DashboardData> ScheduleOps::SaveSchedule(const models::ScheduledTask& task) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  auto cfg = settings_.current();
  auto store = schedules::NewStore(settings_.paths().schedulesPath);
  // A file that cannot be read is reported by the change itself, which then leaves it alone.
  (void)store->Load();
  // The page never edits the run record and its copy may predate a run that ended meanwhile: the
  // stored record stays, read under the file lock with the change itself.
  auto outcome = store->Upsert(task, cfg->commands, schedules::RunRecordSource::kStored);
  if (!outcome.saved) return std::unexpected(outcome.saved.error());
  if (listsChanged_) listsChanged_();
  return dashboard_();
}

Result<DashboardData> ScheduleOps::DeleteSchedule(const std::string& id) {
  auto store = schedules::NewStore(settings_.paths().schedulesPath);
  (void)store->Load();
  // An unknown ID is no error; a deletion that could not be saved is.
  auto deleted = store->Delete(id);
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted && listsChanged_) listsChanged_();
  return dashboard_();
}

Result<RunResult> ScheduleOps::RunSchedule(const std::string& id) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  auto cfg = settings_.current();
  auto store = schedules::NewStore(settings_.paths().schedulesPath);
  (void)store->Load();

  // A runner for this one run; it never ticks.
  schedules::RunnerOptions options = runnerOptions_;
  options.completed = runCompleted_;
  schedules::Runner runner(store, cfg->commands, config::runTimeoutSeconds(cfg->commandTimeoutSeconds),
                           executor_, std::move(options));

  logger_.Log(diagnostics::kLevelInfo, diagnostics::kCategorySchedule, "Scheduled task run requested",
              {{"id", id}});
  auto started = std::chrono::steady_clock::now();
  auto outcome = runner.RunNowContextWithSourceResult(Context::background(), id, schedules::kRunSourceRunNow);
  auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  const runner::ExecutionResult& result = outcome.result;
  logger_.Log(result.Success ? diagnostics::kLevelSuccess : diagnostics::kLevelError,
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

void ScheduleOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "GetSchedules", this, keepAlive, &ScheduleOps::GetSchedules);
  bindOp(d, "SaveSchedule", this, keepAlive, &ScheduleOps::SaveSchedule);
  bindOp(d, "DeleteSchedule", this, keepAlive, &ScheduleOps::DeleteSchedule);
  bindOp(d, "RunSchedule", this, keepAlive, &ScheduleOps::RunSchedule);
}

}  // namespace quobex::app
