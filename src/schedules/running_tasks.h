// The runs in progress over one "schedules.json", shared by every runner over the file: the host
// services' runner, the runners a restart retired, and the one-off runners of run now. A tick
// never starts a task that any of them is still running.
//
// The set also owns the threads of scheduled runs, so a runner that stops or goes leaves its runs
// going: they end under their own time limit, record their outcome and report, and the set's owner
// joins them (close), or cuts them short at a limit (finish).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/thread_owner.h"

namespace quobex::schedules {

class RunningTasks {
 public:
  RunningTasks();
  // finish with no time left.
  ~RunningTasks();
  RunningTasks(const RunningTasks&) = delete;
  RunningTasks& operator=(const RunningTasks&) = delete;

  // Notes a run of the task (IDs compared without regard to case); with exclusive, only when no
  // run of it is in progress. unmark ends one such note.
  bool mark(std::string_view taskID, bool exclusive);
  void unmark(std::string_view taskID);
  // Waits until no run is in progress, at most limit; true when none is.
  bool waitIdle(std::chrono::nanoseconds limit) const;
  void waitIdle() const;

  // Runs a scheduled run on a thread of the set, with the context that finish cancels. False once
  // closing, or when no thread could be made.
  bool startRun(std::function<void(const Context&)> run);
  // Joins the threads of runs that have ended.
  void joinFinished();
  // Threads of scheduled runs not yet ended.
  std::size_t runThreads() const;

  // Refuses new scheduled runs and joins those in progress, each ending under its own time limit.
  void close();
  // Refuses new scheduled runs, waits up to limit for those in progress, then cancels what is left
  // (a cancelled run still records and reports) and joins them. True when all ended in time.
  bool finish(std::chrono::nanoseconds limit);

 private:
  static std::string key(std::string_view taskID);

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::map<std::string, int> running_;  // runs in progress by lower-cased task ID
  bool closing_ = false;                // under mu_
  Context cancel_;                      // the scheduled runs' context
  ThreadOwner threads_{"schedule-run"};
};

}  // namespace quobex::schedules
