// The window's export and import of commands, sensors and scheduled tasks through the portable
// file: the export and open dialogs, and the merge by ID that never overwrites a saved item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/local_data/import_export.h"
#include "app/page/ops_common.h"
#include "app/settings_copy.h"
#include "app/shell_link.h"

namespace quobex::app {

inline constexpr std::string_view kExportDialogTitle = "Export Commands, Sensors & Scheduled Tasks";
inline constexpr std::string_view kImportDialogTitle = "Import Commands, Sensors & Scheduled Tasks";
inline constexpr std::string_view kExportDefaultName = "quobex_export.json";

// An import file's items in the portable format; a file over kImportFileLimit is refused with
// kImportFileTooLarge before it is read.
Result<std::string> readImportFile(const std::filesystem::path& path);

class TransferOps {
 public:
  TransferOps(SettingsCopy& settings, const ShellLink& shell, DashboardFn dashboard)
      : settings_(settings), shell_(shell), dashboard_(std::move(dashboard)) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);
  // Called after a change of the lists the relay's snapshot holds (the relay's background upload).
  void setListsChanged(std::function<void()> fn) { listsChanged_ = std::move(fn); }

  // The number of items written, or -1 when the user cancelled the dialog.
  Result<int64_t> SaveExportData(const std::vector<std::string>& commandIDs,
                                 const std::vector<std::string>& taskIDs);
  // The chosen file's items in the portable format, or "" when the user cancelled.
  Result<std::string> OpenImportData();
  Result<DashboardData> ImportSelectedData(const std::string& data,
                                           const std::vector<std::string>& commandIDs,
                                           const std::vector<std::string>& taskIDs);
  // Every item, without a dialog.
  Result<std::string> ExportData();
  Result<DashboardData> ImportData(const std::string& data);

  // Appends the commands, then the tasks, whose IDs are not saved yet.
  Result<DashboardData> importSelectedPayload(const std::vector<models::Command>& commands,
                                              const std::vector<models::ScheduledTask>& tasks);

 private:
  SettingsCopy& settings_;
  const ShellLink& shell_;
  const DashboardFn dashboard_;
  std::function<void()> listsChanged_;
};

}  // namespace quobex::app
