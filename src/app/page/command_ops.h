// The window's operations on the saved commands and sensors and on the host settings, and the runs
// it starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/page/ops_common.h"
#include "app/page/requests.h"
#include "app/settings_copy.h"
#include "diagnostics/logger.h"
#include "runner/executor.h"
#include "runner/saved_run.h"

namespace quobex::app {

class CommandOps {
 public:
  CommandOps(SettingsCopy& settings, std::shared_ptr<runner::Executor> executor, diagnostics::Logger& logger,
             DashboardFn dashboard)
      : settings_(settings),
        executor_(std::move(executor)),
        logger_(logger),
        runs_(settings.runRecords(),
              runner::SavedRunLog{
                  .logger = logger, .started = "Quobex item started", .completed = "Quobex item completed"}),
        dashboard_(std::move(dashboard)) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);
  // Called after a change of the lists the relay's snapshot holds (the relay's background upload).
  void setListsChanged(std::function<void()> fn) { listsChanged_ = std::move(fn); }

  Result<DashboardData> SaveCommand(const CommandSaveRequest& request);
  Result<DashboardData> DeleteCommand(const std::string& id);
  Result<DashboardData> MoveCommand(const std::string& id, int offset);
  Result<RunResult> RunCommand(const std::string& id);
  Result<RunResult> RunCommandWithParameters(const std::string& id, const std::string& parameters);
  Result<RunResult> TestCommand(const CommandTestRequest& request);
  Result<DashboardData> SaveSettings(const SettingsSaveRequest& request);

 private:
  // Runs any saved item, sensors and disabled ones too, logs it and records the run.
  Result<RunResult> runAndRecord(const std::string& id, const std::string& parameters);

  SettingsCopy& settings_;
  const std::shared_ptr<runner::Executor> executor_;
  diagnostics::Logger& logger_;
  runner::SavedRunPath runs_;
  const DashboardFn dashboard_;
  std::function<void()> listsChanged_;
};

}  // namespace quobex::app
