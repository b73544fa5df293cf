// The window's scheduled-task operations. Each opens its own store over "schedules.json" for one
// step; the store's file lock and by-ID changes keep the host services' long-lived store and these
// from dropping each other's work.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/page/ops_common.h"
#include "app/page/requests.h"
#include "app/settings_copy.h"
#include "diagnostics/logger.h"
#include "models/scheduled_task.h"
#include "runner/executor.h"
#include "schedules/runner.h"

namespace quobex::app {

class ScheduleOps {
 public:
  // runnerOptions: the notifier (and clock) of the one-off runner of RunSchedule, and the set of
  // running tasks it shares with the host services' runner, whose tick then leaves the task alone.
  ScheduleOps(SettingsCopy& settings, std::shared_ptr<runner::Executor> executor, diagnostics::Logger& logger,
              schedules::RunnerOptions runnerOptions, DashboardFn dashboard)
      : settings_(settings),
        executor_(std::move(executor)),
        logger_(logger),
        runnerOptions_(std::move(runnerOptions)),
        dashboard_(std::move(dashboard)) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);
  // Called after a change of the lists the relay's snapshot holds (the relay's background upload).
  void setListsChanged(std::function<void()> fn) { listsChanged_ = std::move(fn); }
  // Called with every finished run of RunSchedule, as the host services' runner does.
  void setRunCompleted(schedules::CompletionHandler fn) { runCompleted_ = std::move(fn); }

  // Never fails: what could be read is listed.
  Result<std::vector<models::ScheduledTask>> GetSchedules();
  Result<DashboardData> SaveSchedule(const models::ScheduledTask& task);
  Result<DashboardData> DeleteSchedule(const std::string& id);
  Result<RunResult> RunSchedule(const std::string& id);

 private:
  SettingsCopy& settings_;
  const std::shared_ptr<runner::Executor> executor_;
  diagnostics::Logger& logger_;
  const schedules::RunnerOptions runnerOptions_;
  const DashboardFn dashboard_;
  std::function<void()> listsChanged_;
  schedules::CompletionHandler runCompleted_;
};

}  // namespace quobex::app
