// The window's operations on the saved commands and sensors and on the host settings, and the runs
// it starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/ops_common.h"
#include "app/requests.h"
#include "app/settings_copy.h"
#include "diagnostics/logger.h"
#include "runner/executor.h"

namespace quobex::app {

class CommandOps {
 public:
  CommandOps(SettingsCopy& settings, std::shared_ptr<runner::Executor> executor, diagnostics::Logger& logger,
             DashboardFn dashboard)
      : settings_(settings),
        executor_(std::move(executor)),
        logger_(logger),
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
  // Writes the run data to the command with this ID as the settings stand now; a command that has
  // gone gets nothing, and a failed save is ignored.
  void recordCommandRun(const std::string& id, const runner::RunOutcome& result);

  SettingsCopy& settings_;
  const std::shared_ptr<runner::Executor> executor_;
  diagnostics::Logger& logger_;
  const DashboardFn dashboard_;
  std::function<void()> listsChanged_;
};

}  // namespace quobex::app
