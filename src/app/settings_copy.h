// The App's copy of "config.json": loaded, published whole and never changed in place, so a task
// takes the current copy once and keeps it for its step. Every change is one settings update, whose
// saved record becomes the copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/local_data/paths.h"
#include "base/error.h"
#include "config/config.h"
#include "config/run_recorder.h"

namespace quobex::app {

inline constexpr std::string_view kWritesSuspendedError = "local data erasure is in progress";

class SettingsCopy {
 public:
  explicit SettingsCopy(DataPaths paths);

  const DataPaths& paths() const { return paths_; }
  // While suspended() holds (a local data erase), nothing is written: a missing file loads as the
  // defaults without saving them, and changes fail. Set before first use.
  void suspendWritesWhile(std::function<bool()> suspended) { suspended_ = std::move(suspended); }

  // Reads the file into the copy; a missing file gives the defaults, saved at once. On any other
  // error the previous copy stays.
  Result<> loadConfig();
  // Writes the copy (only the first write of the defaults needs this).
  Result<> saveConfig();
  // The copy; null until the first load.
  std::shared_ptr<const config::Config> current() const;
  // One settings update of the file; the saved record becomes the copy.
  Result<config::Config> update(const config::ChangeFn& change);
  // The run records of the page's runs and the relay's, written through update(): a record is on
  // the disk when its record() returns, and runs recorded at the same time share one update.
  config::RunRecorder& runRecords() { return runs_; }

 private:
  bool writesSuspended() const { return suspended_ && suspended_(); }

  const DataPaths paths_;
  std::function<bool()> suspended_;
  mutable std::mutex mu_;
  std::shared_ptr<const config::Config> cfg_;
  config::RunRecorder runs_;
};

}  // namespace quobex::app
