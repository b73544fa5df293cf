#include "app/single_instance.h"

#include <filesystem>

#include "base/stdio.h"

namespace quobex::app {

// ---- Replacing a running instance --------------------------------------------------------------

bool waitForExistingInstanceShutdown(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                     const singleInstanceInfo& holder, const SingleInstanceOptions& options) {
  const auto probe = options.probe ? options.probe : systemProcessProbe();
  if (waitForProcessExit(*probe, holder.pid, limit, options.exitPoll)) return true;
  // Only the process that still holds the very lock we asked is ended by force.
  auto now = readSingleInstanceInfo(path);
  if (!now || now->pid != holder.pid || now->token.empty() || now->token != holder.token) return false;
  if (!probe->terminate(holder.pid)) return false;
  return waitForProcessExit(*probe, holder.pid, options.terminateWait, options.exitPoll);
}

std::unique_ptr<singleInstanceLock> ensureSingleInstanceAt(const std::filesystem::path& path,
                                                           const std::vector<std::string>& args,
                                                           const SingleInstanceOptions& options) {
  const auto probe = options.probe ? options.probe : systemProcessProbe();
  auto taken = acquireSingleInstanceLock(path, options);
  if (taken) return std::move(*taken);
  const std::optional<singleInstanceInfo>& holder = taken.error().holder;
  if (!holder || holder->pid <= 0 || !probe->isRunning(holder->pid)) {
    StderrLine("Quobex cannot take the single-instance lock " + path.string() + ": " + taken.error().error.message);
    return nullptr;
  }

  std::error_code cwdError;
  std::string workingDirectory = std::filesystem::current_path(cwdError).string();
  if (cwdError) workingDirectory.clear();
  const int choice = options.chooseLaunch ? options.chooseLaunch() : kQuitThisLaunch;
  if (choice != kReplaceRunningInstance) return nullptr;

  // The window system gives the focus to the newest window itself; nothing to hand over here.
  const secondInstanceData data{.args = args,
                                .workingDirectory = std::move(workingDirectory),
                                .action = std::string(kQuitForReplacement)};
  const std::string other = "the running instance (pid " + std::to_string(holder->pid) + ")";
  // An instance that took the request but does not answer is stuck (stopped, or too busy to
  // serve): it is waited for and ended like one that does not quit. A refusal or no listener at
  // all ends the attempt.
  if (auto forwarded = forwardToRunningInstance(*holder, data, options);
      !forwarded && !forwarded.error().Is(ErrorKind::Timeout)) {
    StderrLine("Quobex could not ask " + other + " to quit: " + forwarded.error().message);
    return nullptr;
  }
  if (!waitForExistingInstanceShutdown(path, options.replaceWait, *holder, options)) {
    StderrLine("Quobex could not replace " + other + ": it did not quit and could not be ended");
    return nullptr;
  }
  auto again = acquireSingleInstanceLock(path, options);
  if (!again) {
    StderrLine("Quobex could not take over from " + other + ": " + again.error().error.message);
    return nullptr;
  }
  return std::move(*again);
}

}  // namespace quobex::app
