/*
 * Runs scheduled tasks when they fall due and on request, one tick loop feeding runs on threads of
 * their own. Each tick asks the store for due tasks, marks each in the shared list of running
 * tasks and starts Core::run for it; run-now calls go through the same Core::run on the caller's
 * thread. A run looks up its command, executes it, records the result in the store, shows the
 * notice, calls the completion handler and lastly removes its mark. Start works once, and Stop is
 * final.
 */
#include "schedules/runner.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "base/stdio.h"
#include "base/text.h"
#include "diagnostics/logger.h"

namespace quobex::schedules {

using models::Command;
using models::ScheduledTask;

namespace {

int effectiveTimeout(int seconds) { return seconds <= 0 ? kDefaultRunTimeoutSeconds : seconds; }

// Sensors and disabled commands are never run by a schedule.
std::optional<Command> commandByID(const std::vector<Command>& commands, std::string_view id) {
  for (const Command& c : commands) {
    if (c.isEnabled && c.kind == models::kKindCommand && text::equalFold(c.id, id)) return c;
  }
  return std::nullopt;
}

}  // namespace

// What a run needs, kept apart from Runner: a scheduled run holds its own shared_ptr to it and no
// pointer to the Runner, so its data stays valid for as long as the run lasts.
struct Runner::Core {
  std::shared_ptr<Store> store;
  Clock clock;
  std::shared_ptr<notify::Notifier> notifier;
  std::function<bool()> writesSuspended;

  // Given at construction and never replaced, so runs read them without a lock.
  std::shared_ptr<runner::Executor> executor;
  CompletionHandler completed;

  // The hand-over from the owner: replaced together, read by every run at its start and for its
  // record.
  mutable std::mutex configMu;
  // The list is replaced whole and not edited in place, so a run that has copied the pointer can
  // go on reading its list without the lock after a hand-over.
  std::shared_ptr<const std::vector<Command>> commands;
  int timeout = kDefaultRunTimeoutSeconds;

  // Runs in progress over the file, so a tick never starts a task that is still running; it owns
  // the threads of scheduled runs.
  std::shared_ptr<RunningTasks> running;

  Time now() const { return clock ? clock() : Time::now(); }

  std::shared_ptr<const std::vector<Command>> currentCommands() const {
    std::lock_guard lock(configMu);
    return commands;
  }

  // A launched command has only been started, so its notice must not report a finished run.
  void showNotice(const ScheduledTask& task, const runner::ExecutionResult& result) {
    std::shared_ptr<notify::Notifier> n = notifier ? notifier : notify::defaultNotifier();
    if (result.ExecutionState == runner::kExecutionLaunched) {
      notify::ScheduledTaskLaunched(*n, task.name, result.Output);
    } else {
      notify::ScheduledTaskFinished(*n, task.name, result.Success, result.Output);
    }
  }

  // Calls the callback after the record and the notice.
  void notifyCompleted(const ScheduledTask& task, const std::optional<Command>& command,
                       const runner::ExecutionResult& result, const std::optional<ScheduledTask>& recorded,
                       std::string_view source) {
    if (!completed) return;
    RunCompletion c;
    c.Task = task;
    c.Command = command;
    c.Success = result.Success;
    c.ExecutionState = result.ExecutionState;
    c.RunID = result.RunID;
    c.FailureKind = result.FailureKind;
    c.Output = result.Output;
    // Prefers the time the store recorded, so the handler and the stored task agree. With no
    // record, as when writes are suspended, the current time stands in.
    c.RanAt = recorded && recorded->lastRunAt ? *recorded->lastRunAt : now();
    c.RunSource = std::string(source);
    completed(c);
  }

  // Returns nothing while writes are suspended, and then leaves the store untouched. The command
  // list is fetched afresh, so a hand-over made during the run is taken into account.
  std::optional<ScheduledTask> record(std::string_view id, const runner::ExecutionResult& result) {
    if (writesSuspended && writesSuspended()) return std::nullopt;
    return store->UpdateAfterRunResult(id, result, *currentCommands());
  }

  // One run. premarked is set when the tick has already marked the run under that ID.
  TaskRunOutcome run(const Context& ctx, std::string_view id, std::string_view source,
                     const std::optional<std::string>& premarked) {
    // Removes the mark on each way out, exceptions included. It is declared before the other
    // locals and so is destroyed after them, once the result has been recorded; runDue relies on
    // that order. A premarked ID is held from the start, so the early return for a missing task
    // releases it too.
    struct Unmarker {
      RunningTasks& running;
      std::optional<std::string> id;
      ~Unmarker() {
        if (id) running.unmark(*id);
      }
    } unmark{*running, premarked};

    TaskRunOutcome out;
    std::optional<ScheduledTask> found = store ? store->Get(id) : std::nullopt;
    if (!found) {
      out.result.Output = "Scheduled task not found";
      out.result.FailureKind = runner::kFailureUnknown;
      return out;
    }
    const ScheduledTask task = std::move(*found);
    // A run without a premark marks itself under the stored ID. The answer of mark is not looked
    // at, so a run on request goes ahead even when the task is already running.
    if (!unmark.id) {
      running->mark(task.id, false);
      unmark.id = task.id;
    }
    const std::string_view runSource = source.empty() ? kRunSourceRunNow : source;

    std::shared_ptr<const std::vector<Command>> cmds;
    int timeoutSeconds = kDefaultRunTimeoutSeconds;
    {
      // List and timeout are copied under one lock, so they belong to the same hand-over. The lock
      // is gone before the command runs, which may take long.
      std::lock_guard lock(configMu);
      cmds = commands;
      timeoutSeconds = timeout;
    }
    const std::optional<Command> command = commandByID(*cmds, task.commandID);

    // A missing, disabled or sensor command counts as a failed run: it is recorded, shown and
    // reported like others, but the handler gets no command.
    if (!command) {
      out.result.Success = false;
      out.result.Output = "Command not found";
      out.result.FailureKind = runner::kFailureUnknown;
      out.task = record(task.id, out.result);
      if (task.notifyOnRun) showNotice(task, out.result);
      notifyCompleted(task, std::nullopt, out.result, out.task, runSource);
      return out;
    }

    auto& log = diagnostics::defaultLogger();
    // A steady clock keeps the logged duration right when the wall clock is changed during the
    // run.
    const auto started = std::chrono::steady_clock::now();
    stderrLine("Running scheduled task " + text::quote(task.name) + " -> " + text::quote(command->name));
    log.Log(diagnostics::kLevelInfo, diagnostics::kCategorySchedule, "Scheduled task started",
            {{"id", task.id}, {"name", task.name}, {"command", command->name}});

    out.result = executor->ExecuteCommandContext(ctx, *command, task.parameters, timeoutSeconds);
    out.task = record(task.id, out.result);

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log.Log(out.result.Success ? diagnostics::kLevelSuccess : diagnostics::kLevelError,
            diagnostics::kCategorySchedule, "Scheduled task completed",
            {{"id", task.id},
             {"name", task.name},
             {"command", command->name},
             {"success", out.result.Success ? "true" : "false"},
             {"durationMs", std::to_string(elapsed.count())}});

    if (task.notifyOnRun) showNotice(task, out.result);
    notifyCompleted(task, command, out.result, out.task, runSource);
    return out;
  }
};

Runner::Runner(std::shared_ptr<Store> store, std::vector<Command> commands, int timeoutSeconds,
               std::shared_ptr<runner::Executor> executor, RunnerOptions options)
    : store_(std::move(store)),
      core_(std::make_shared<Core>()),
      tick_(options.tickInterval),
      monotonic_(std::move(options.monotonic)),
      stop_(Context::withCancel(Context::background())),
      ownsRunning_(!options.running) {
  core_->store = store_;
  core_->executor = std::move(executor);
  core_->completed = std::move(options.completed);
  core_->clock = std::move(options.clock);
  core_->notifier = std::move(options.notifier);
  core_->writesSuspended = std::move(options.writesSuspended);
  core_->running = options.running ? std::move(options.running) : std::make_shared<RunningTasks>();
  core_->commands = std::make_shared<const std::vector<Command>>(std::move(commands));
  core_->timeout = effectiveTimeout(timeoutSeconds);
}

// Stopping first means no tick can add a run while the list is being finished. A list that was
// handed in may hold runs of other runners, so it is left alone.
Runner::~Runner() {
  Stop();
  if (ownsRunning_) (void)core_->running->finish(std::chrono::nanoseconds(0));
}

void Runner::Start() {
  std::lock_guard lock(tickMu_);
  // started_ is not reset and stop_ stays cancelled, so a second Start, or one after Stop, does
  // nothing. The loop waits before it works, so the first check comes one tick interval after
  // Start.
  if (started_ || stop_.done()) return;
  started_ = true;
  (void)ticker_.start([this] {
    (void)wallClockSetBack(core_->now());  // the readings the first tick compares with
    while (!stop_.waitFor(tick_)) runDue();
  });
}

void Runner::Stop() {
  // The cancel has to precede the close, since the tick loop ends only when stop_ does. Runs get
  // their context from the running list, so this cancel does not itself reach them.
  stop_.cancel("schedule runner stopped");
  ticker_.close();
  core_->running->joinFinished();
}

// Reads the task again from the store, so one deleted, disabled or moved to a later time since the
// due list was made is dropped.
bool Runner::stillDue(std::string_view id) {
  std::optional<ScheduledTask> now = store_->Get(id);
  return now && now->isEnabled && now->nextRunAt && *now->nextRunAt <= core_->now();
}

// Compares how far both clocks moved since the last call, and stores the new readings each time.
// If 30 s pass while the wall clock goes from 10:00:30 to 09:01:00, it moved by -3570 s, which is
// less than 30 s minus any tolerance below an hour: true. A jump forward gives false, as does the
// first call.
bool Runner::wallClockSetBack(const Time& wall) {
  const Reading now{wall, monotonic_ ? monotonic_() : std::chrono::steady_clock::now()};
  const std::optional<Reading> last = std::exchange(lastTick_, now);
  if (!last) return false;
  return now.wall.since(last->wall) < (now.monotonic - last->monotonic) - kClockStepTolerance;
}

void Runner::runDue() {
  if (stop_.done() || !store_) return;
  RunningTasks& running = *core_->running;
  running.joinFinished();
  const Time now = core_->now();
  // Done before the due list is read, so the list follows the new dates. A daily 09:00 task due on
  // 5 March would otherwise stay silent until then if the clock went back to noon on 1 March; its
  // next run becomes 2 March. A failed save is logged and the tick goes on.
  if (wallClockSetBack(now)) {
    // Only the next runs change; run records and creation times stay as stored.
    auto& log = diagnostics::defaultLogger();
    log.Log(diagnostics::kLevelInfo, diagnostics::kCategorySchedule,
            "Clock set back: recalculating schedule dates", {{"now", formatRFC3339(now)}});
    if (auto r = store_->RecalculateNextRunDates(now); !r) {
      log.Log(diagnostics::kLevelWarning, diagnostics::kCategorySchedule,
              "Could not save recalculated schedule dates", {{"error", r.error().message}});
    }
  }
  for (const ScheduledTask& task : store_->Due(now)) {
    // Marking must come before stillDue. In the reverse order, a run could record and unmark
    // between the two steps, and the task would start a second time on an outdated answer.
    if (!running.mark(task.id, true)) continue;  // still running, from this runner or another
    // A run that ended since the list was read has recorded its next run by now.
    if (!stillDue(task.id)) {
      running.unmark(task.id);
      continue;
    }
    // The core and the ID are captured by value, because the run goes on after this loop has moved
    // to the next task. Passing the ID as premarked hands the mark over to the run, which removes
    // it.
    const bool started = running.startRun([core = core_, id = task.id](const Context& ctx) {
      // By the time the handler runs, unwinding has already removed the mark, so the task can be
      // started again.
      try {
        core->run(ctx, id, kRunSourceScheduled, id);
      } catch (const std::exception& e) {
        stderrLine("Scheduled task " + text::quote(id) + " failed: " + e.what());
      }
    });
    // The callback did not run, so nothing else would remove the mark, and later ticks would skip
    // the task as still running.
    if (!started) {
      running.unmark(task.id);  // due again at the next tick
      stderrLine("Could not start scheduled task " + text::quote(task.id) +
                 ": the system refused a new thread");
    }
  }
}

// The new list is built before the lock is taken, which keeps the locked part short. Runs already
// under way keep the command and timeout they started with.
void Runner::setCommandsAndTimeout(std::vector<Command> commands, int timeoutSeconds) {
  auto list = std::make_shared<const std::vector<Command>>(std::move(commands));
  std::lock_guard lock(core_->configMu);
  core_->commands = std::move(list);
  core_->timeout = effectiveTimeout(timeoutSeconds);
}

std::vector<Command> Runner::Commands() const { return *core_->currentCommands(); }

int Runner::TimeoutSeconds() const {
  std::lock_guard lock(core_->configMu);
  return core_->timeout;
}

// Blocks the caller until the run is over, and works without Start. An empty source is reported as
// a run-now.
TaskRunOutcome Runner::RunNowContextWithSourceResult(const Context& ctx, std::string_view id,
                                                 std::string_view source) {
  return core_->run(ctx, id, source, std::nullopt);
}

// Keeps only success, output and the recorded task; callers that need the failure kind or run ID
// use RunNowContextWithSourceResult.
RunNowResult Runner::RunNowContextWithSource(const Context& ctx, std::string_view id,
                                             std::string_view source) {
  TaskRunOutcome o = RunNowContextWithSourceResult(ctx, id, source);
  return RunNowResult{o.result.Success, std::move(o.result.Output), std::move(o.task)};
}

RunNowResult Runner::RunNow(std::string_view id) {
  return RunNowContextWithSource(Context::background(), id, kRunSourceRunNow);
}

// With a list shared between runners, this covers the runs of the others too.
bool Runner::waitIdle(std::chrono::nanoseconds timeout) const { return core_->running->waitIdle(timeout); }

std::size_t Runner::runThreads() const { return core_->running->runThreads(); }

std::unique_ptr<Runner> NewRunner(std::shared_ptr<Store> store, std::vector<Command> commands,
                                  int timeoutSeconds, std::shared_ptr<runner::Executor> executor,
                                  RunnerOptions options) {
  return std::make_unique<Runner>(std::move(store), std::move(commands), timeoutSeconds, std::move(executor),
                                  std::move(options));
}

}  // namespace quobex::schedules
