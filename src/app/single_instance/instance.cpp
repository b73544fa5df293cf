#include "app/single_instance/instance.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/launch_options.h"
#include "base/stdio.h"

namespace quobex::app {

// ---- Replacing a running instance --------------------------------------------------------------

namespace {

// Asks done() every poll until it says yes or the limit passes; gives its last answer.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
  return true;
}

// The lock once its holder has gone; null, saying why, when it cannot be taken.
std::unique_ptr<singleInstanceLock> takeOver(const std::filesystem::path& path, const std::string& other,
                                             const SingleInstanceOptions& options) {
  auto again = acquireSingleInstanceLock(path, options);
  if (!again) {
    stderrLine("Quobex could not take over from " + other + ": " + again.error().error.message);
    return nullptr;
  }
  return std::move(*again);
}

// The launch asks the running instance to show its window: forwarded as a plain launch, which the
// instance answers by showing and focusing its window. An instance that let go of the lock
// meanwhile (it was quitting) is not there to show anything: this launch starts in its place.
std::unique_ptr<singleInstanceLock> forwardShowWindow(const std::filesystem::path& path,
                                                      const singleInstanceInfo& holder,
                                                      const secondInstanceData& data,
                                                      const SingleInstanceOptions& options) {
  const std::string other = "the running instance (pid " + std::to_string(holder.pid) + ")";
  auto forwarded = forwardToRunningInstance(holder, data, options);
  if (forwarded) return nullptr;
  if (lockHolding(path, holder) == LockHolding::Released) return takeOver(path, other, options);
  stderrLine("Quobex could not ask " + other + " to show its window: " + forwarded.error().message);
  return nullptr;
}

}  // namespace

secondInstanceData showWindowLaunch(std::vector<std::string> args, std::string workingDirectory) {
  return {.args = std::move(args), .workingDirectory = std::move(workingDirectory)};
}

bool waitForExistingInstanceShutdown(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                     const singleInstanceInfo& holder, const SingleInstanceOptions& options) {
  const auto probe = options.probe ? options.probe : systemProcessProbe();
  // Done when its process has ended or it no longer holds the lock: an instance lets go of it as
  // its shutdown ends, and a free lock is taken whatever still runs under the process ID.
  LockHolding holding = LockHolding::Held;
  const bool gone = pollUntil(
      [&] {
        if (!probe->isRunning(holder.pid)) return true;
        holding = lockHolding(path, holder);
        return holding != LockHolding::Held;
      },
      limit, options.exitPoll);
  if (gone) return holding != LockHolding::TakenOver;
  // Ended by force only while it still holds the very lock we asked, and only when the process ID
  // is the process that has the lock file open.
  if (lockHolding(path, holder) != LockHolding::Held || !processHasFileOpen(holder.pid, path)) return false;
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
    stderrLine("Quobex cannot take the single-instance lock " + path.string() + ": " +
               taken.error().error.message);
    return nullptr;
  }

  std::error_code cwdError;
  std::string workingDirectory = std::filesystem::current_path(cwdError).string();
  if (cwdError) workingDirectory.clear();
  // Asked for the window: nothing to choose.
  if (parseLaunchOptions(args).showWindow)
    return forwardShowWindow(path, *holder, showWindowLaunch(args, std::move(workingDirectory)), options);
  const int choice = options.chooseLaunch ? options.chooseLaunch() : kQuitThisLaunch;
  if (choice != kReplaceRunningInstance) return nullptr;
  const std::string other = "the running instance (pid " + std::to_string(holder->pid) + ")";
  // The instance may have quit while the user chose: a lock let go of is taken, nothing is sent.
  if (lockHolding(path, *holder) == LockHolding::Released) return takeOver(path, other, options);

  // The window system gives the focus to the newest window itself; nothing to hand over here.
  const secondInstanceData data{.args = args,
                                .workingDirectory = std::move(workingDirectory),
                                .action = std::string(kQuitForReplacement)};
  // An instance that took the request but does not answer is stuck (stopped, or too busy to
  // serve): it is waited for and ended like one that does not quit. A connection refused or cut
  // off has been tried again for a while already; an instance that let go of the lock meanwhile
  // (it was quitting) is replaced, and one that still holds it, or a refusal, ends the attempt.
  if (auto forwarded = forwardToRunningInstance(*holder, data, options);
      !forwarded && !forwarded.error().is(ErrorKind::Timeout)) {
    if (lockHolding(path, *holder) == LockHolding::Released) return takeOver(path, other, options);
    stderrLine("Quobex could not ask " + other + " to quit: " + forwarded.error().message);
    return nullptr;
  }
  if (!waitForExistingInstanceShutdown(path, options.replaceWait, *holder, options)) {
    stderrLine("Quobex could not replace " + other + ": it did not quit and could not be ended");
    return nullptr;
  }
  return takeOver(path, other, options);
}

}  // namespace quobex::app
