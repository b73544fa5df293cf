// The schedule runner: runs the tasks of one schedule store when they fall due (checked on a
// 15-second tick) and on request, records each outcome in the store, shows the task's desktop
// notice and hands the run to a completion callback.
//
// Each due task runs on a thread of its own, owned by the set of running tasks (RunningTasks) that
// the runner shares with the other runners over the same file; a task whose run is still in
// progress, from whichever of them, is not started again by a tick (its stored next run only moves
// once the run is recorded). Stop ends the tick and leaves runs in progress alone: they finish,
// record their outcome and report, and the set's owner joins them. A runner with a set of its own
// cancels and joins its runs when it goes; a cancelled run still records its outcome, shows its
// notice and reports before its thread ends.
//
// A tick that finds the wall clock set back since the previous one (it advanced less than a
// monotonic clock did, beyond a small tolerance) first recalculates every task's next run from the
// new now: next runs computed before the step would lie that much further ahead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/thread_owner.h"
#include "base/time.h"
#include "models/command.h"
#include "models/scheduled_task.h"
#include "notify/notify.h"
#include "runner/executor.h"
#include "schedules/running_tasks.h"
#include "schedules/store.h"

namespace quobex::schedules {

using RunSource = std::string;
inline constexpr std::string_view kRunSourceScheduled = "scheduled";
inline constexpr std::string_view kRunSourceRunNow = "run_now";
inline constexpr std::string_view kRunSourceCloudRunNow = "cloud_run_now";

inline constexpr int kDefaultRunTimeoutSeconds = 15;
inline constexpr std::chrono::seconds kTickInterval{15};
// How far the wall clock may fall behind the monotonic one between ticks before the tick counts it
// as set back (time adjustments slew by far less).
inline constexpr std::chrono::seconds kClockStepTolerance{2};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What the completion callback receives about one run.
struct RunCompletion {
  models::ScheduledTask Task;              // as read before the run
  std::optional<models::Command> Command;  // none when the task's command was not found
  bool Success = false;
  runner::ExecutionState ExecutionState;
  std::string RunID;
  runner::FailureKind FailureKind;
  std::string Output;
  Time RanAt;  // the recorded "lastRunAt", or the time of the callback when nothing was recorded
  schedules::RunSource RunSource;
};

using CompletionHandler = std::function<void(const RunCompletion&)>;

// One run's Result and the task as recorded after it (none when the task was not found).
struct TaskRunOutcome {
  runner::ExecutionResult result;
  std::optional<models::ScheduledTask> task;
};

struct RunNowResult {
  bool success = false;
  std::string output;
  std::optional<models::ScheduledTask> task;
};

struct RunnerOptions {
  std::chrono::nanoseconds tickInterval = kTickInterval;
  Clock clock;  // the time now, for finding due tasks; Time::Now when empty
  // A clock that is never set, for noticing the wall clock being set back; steady_clock::now when
  // empty.
  MonotonicClock monotonic;
  // Where the task notices go; the process's default notifier (read at each notice) when null.
  std::shared_ptr<notify::Notifier> notifier;
  // While it holds (a local data erase), a run that ends records nothing.
  std::function<bool()> writesSuspended;
  // The runs in progress over the file, shared with every other runner over it; none: a set of
  // the runner's own.
  std::shared_ptr<RunningTasks> running;
  // Called with every run, on the run's thread, after its record and notice; none: nobody is told.
  CompletionHandler completed;
};

class Runner {
 public:
  // A time limit of 0 or less becomes 15 seconds. The executor runs every task; it must not be
  // null.
  Runner(std::shared_ptr<Store> store, std::vector<models::Command> commands, int timeoutSeconds,
         std::shared_ptr<runner::Executor> executor, RunnerOptions options = {});
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Stops; with a set of running tasks of its own, also cancels its runs in progress and joins
  // them. Runs in a shared set go on.
  ~Runner();

  // Starts the tick: the first one interval after Start, none at once. Does nothing once
  // started or stopped.
  void Start();
  // Ends the tick and joins the ticker; no run starts after it. Runs in progress go on. A second
  // call does nothing.
  void Stop();

  // Replaces the command list and the time limit (0 or less becomes 15) together; runs read
  // both under the same lock. The local API calls it under its server lock.
  void setCommandsAndTimeout(std::vector<models::Command> commands, int timeoutSeconds);
  std::vector<models::Command> Commands() const;
  int TimeoutSeconds() const;

  // The one run procedure: looks the task and its command up, runs it, records the outcome,
  // shows the notice and calls the completion callback before returning.
  TaskRunOutcome RunNowContextWithSourceResult(const Context& ctx, std::string_view id, std::string_view source);
  RunNowResult RunNow(std::string_view id);
  RunNowResult RunNowContextWithSource(const Context& ctx, std::string_view id, std::string_view source);

  // Waits until no run of its set of running tasks is in progress; false when the time ran out
  // first.
  bool waitIdle(std::chrono::nanoseconds timeout) const;
  // Threads of scheduled runs of its set not yet ended.
  std::size_t runThreads() const;

  const std::shared_ptr<Store>& store() const { return store_; }

  struct Core;  // what runs share with the runner, kept alive by each run

 private:
  void runDue();
  // Whether the task is due by the store as it stands now.
  bool stillDue(std::string_view id);
  // Notes this tick's readings of both clocks; whether the wall clock was set back since the
  // previous tick's. Ticker thread only.
  bool wallClockSetBack(const Time& wall);

  struct Reading {
    Time wall;
    std::chrono::steady_clock::time_point monotonic;
  };

  std::shared_ptr<Store> store_;
  std::shared_ptr<Core> core_;
  std::chrono::nanoseconds tick_;
  MonotonicClock monotonic_;
  std::optional<Reading> lastTick_;  // ticker thread only
  Context stop_;       // ends the tick
  bool ownsRunning_;   // the set of running tasks is the runner's own
  std::mutex tickMu_;  // guards started_ and ticker_
  bool started_ = false;
  ThreadOwner ticker_{"schedule-tick"};
};

std::unique_ptr<Runner> NewRunner(std::shared_ptr<Store> store, std::vector<models::Command> commands,
                                  int timeoutSeconds, std::shared_ptr<runner::Executor> executor,
                                  RunnerOptions options = {});

}  // namespace quobex::schedules
