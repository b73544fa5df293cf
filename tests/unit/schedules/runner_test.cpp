/*
 * Runs a schedule runner against real shell commands, a real schedule file in a temporary
 * directory and a clock moved by hand. A test makes a task due by advancing the fake clock, and
 * the runner's ticks, which go by in real time, then find it. What a run did is checked in three
 * places: the completions collected by callback, the notices held by the recording notifier, and
 * the task read back from the file. Tests that start the ticking fill in the commands and add
 * tasks first, then wait for completions or marker files before they judge the outcome.
 */
#include "schedules/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "diagnostics/logger.h"
#include "fakes/recording_notifier.h"
#include "fakes/test_support.h"

namespace quobex::schedules {
namespace {

using namespace std::chrono_literals;
using models::Command;
using models::ScheduledTask;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
namespace qt = quobex::testing;

// A settable "now" shared by the store and the runner, so a test decides when tasks fall due, and
// a monotonic clock beside it: advance moves both, setWall only the wall clock.
class FakeClock {
 public:
  explicit FakeClock(Time t) : now_(t) {}
  Time now() {
    std::lock_guard lock(mu_);
    // Counted under the same lock as the read, so the tally matches the calls made. On the
    // fixture's runnerClock it serves as a tick counter.
    ++reads_;
    return now_;
  }
  std::chrono::steady_clock::time_point monotonic() {
    std::lock_guard lock(mu_);
    // Begins at zero and grows only through advance, so only differences between two readings mean
    // anything.
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
    elapsed_ += d;
  }
  // A negative value sets the clock back. Because elapsed_ stays put, the two clocks then
  // disagree, and that disagreement is what tells a step of the wall clock from time passing.
  void setWall(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ = now_.add(by);
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  Time now_;
  std::chrono::nanoseconds elapsed_{0};
  int reads_ = 0;
};

// Stands in for the terminal: keeps the request and answers with a successful launch. The fixed
// run id and output let a test follow these values into the completion and the notice.
class RecordingLauncher : public runner::TerminalLauncher {
 public:
  runner::ExecutionResult Launch(const Context&, const runner::TerminalLaunchRequest& request) override {
    std::lock_guard lock(mu);
    requests.push_back(request);
    runner::ExecutionResult r;
    r.Success = true;
    r.ExecutionState = runner::kExecutionLaunched;
    r.RunID = "run-7";
    r.Output = "Launched in Terminal.";
    r.FailureKind = runner::kFailureNone;
    return r;
  }
  // Guards requests during Launch. A test that reads requests directly does so after RunNow has
  // returned, when its launch is over.
  std::mutex mu;
  std::vector<runner::TerminalLaunchRequest> requests;
};

// Collects the completions; each entry also notes what the notifier had shown by then.
struct Completions {
  struct Entry {
    RunCompletion completion;
    std::size_t noticesBefore = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entries;

  void add(RunCompletion c, std::size_t notices) {
    std::lock_guard lock(mu);
    entries.push_back({std::move(c), notices});
    cv.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // n is a total since the test began, not a number of new entries, so a test with earlier
    // completions waits for before + 1. Entries that have already arrived satisfy it at once; a
    // timeout gives false.
    return cv.wait_for(lock, timeout, [&] { return entries.size() >= n; });
  }
  std::vector<Entry> Snapshot() {
    std::lock_guard lock(mu);
    // Returns a copy, so a test can look through the entries while other runs still add theirs.
    return entries;
  }
};

// Gives an enabled background command; tests that need a disabled, sensor or terminal one change
// the returned value.
Command makeCommand(std::string id, std::string name, std::string line) {
  Command c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.command = std::move(line);
  c.kind = std::string(models::kKindCommand);
  c.isEnabled = true;
  c.executionMode = std::string(models::kModeBackground);
  c.terminalCompletionBehavior = std::string(models::kLeaveOpen);
  return c;
}

// Due an hour after its creation, and again an hour after each run.
ScheduledTask makeTask(std::string id, std::string name, std::string command_id, bool notify = false) {
  // No creation or next run time is set here. Those come with the save through the store, which
  // reads the fake clock.
  ScheduledTask t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.commandID = std::move(command_id);
  t.isEnabled = true;
  t.scheduleType = "interval";
  t.intervalMinutes = 60;
  t.notifyOnRun = notify;
  return t;
}

// Makes a path one word for the shell, provided the path holds no single quote itself.
std::string singleQuoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own shared pointer to the clock, so the store can read the time for as
    // long as it lives. Loading must succeed although the schedule file does not exist yet.
    store = NewStore(file, [c = clock] { return c->now(); });
    ASSERT_TRUE(store->Load().has_value());
  }

  void TearDown() override {
    // Some tests drop the runner themselves, hence the null check. Stop comes before the wait so
    // that no tick starts a new run while the old ones are being waited for.
    if (runner) {
      runner->Stop();
      EXPECT_TRUE(runner->waitIdle(5s));
    }
  }

  Runner& makeRunner(std::chrono::milliseconds tick = 20ms, CompletionHandler completed = {}) {
    // Replaces any earlier runner, which is destroyed here, so a reference from a previous call
    // must not be used afterwards.
    runner = newTestRunner(store, tick, std::move(completed));
    return *runner;
  }

  // A runner over the store with the test's clock, notifier, executor, set of running tasks (none:
  // its own) and completion callback (none: the one that records into completions).
  std::unique_ptr<Runner> newTestRunner(std::shared_ptr<Store> over, std::chrono::milliseconds tick = 20ms,
                                        CompletionHandler completed = {}) {
    RunnerOptions options;
    options.tickInterval = tick;
    // Two clocks on purpose: the store and the tests also read clock, so its count would not show
    // ticks. runnerClock is read only for the runner, and its time is thrown away.
    options.clock = [c = runnerClock, s = clock] {
      c->now();  // counts the ticks
      return s->now();
    };
    options.monotonic = [s = clock] { return s->monotonic(); };
    options.notifier = notifier;
    options.running = running;
    // The default callback captures shared pointers rather than the fixture or the runner, so a
    // run that outlives its runner can still report. The notice count is taken at the moment of
    // the callback, which shows whether the notice came first.
    options.completed =
        completed ? std::move(completed)
                  : [c = completions, n = notifier](const RunCompletion& rc) { c->add(rc, n->count()); };
    // The 10 is the time limit for a run in seconds, as TimeoutSeconds reads it back. Tests that
    // let a run wait on a file must release it within that limit.
    return NewRunner(std::move(over), commands, 10, executor, options);
  }

  // The save is handed the commands too, so tests fill in commands before they add tasks. A failed
  // assertion here leaves only this helper, not the calling test.
  void add(const ScheduledTask& t) { ASSERT_TRUE(store->Upsert(t, commands).saved.has_value()); }

  // The task as the file holds it now.
  ScheduledTask storedTask(const std::string& id) {
    // A new store for each call, so the answer comes from the disk and not from what the fixture's
    // store holds in memory.
    Store fresh(file);
    EXPECT_TRUE(fresh.Load().has_value());
    auto t = fresh.Get(id);
    EXPECT_TRUE(t.has_value()) << id;
    // If the task is missing the test has already failed above; the empty task lets the caller go
    // on without dereferencing nothing.
    return t.value_or(ScheduledTask{});
  }

  std::size_t lineCount(const std::filesystem::path& p) {
    // A missing file counts as zero lines, so a test can poll before the command has written
    // anything. Only newlines are counted, so a half-written line does not count yet.
    if (!std::filesystem::exists(p)) return 0;
    std::string s = qt::readAll(p);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  qt::TempDir dir;
  // Members are initialised in the order they are declared: file needs dir, and executor needs
  // launcher, so these pairs must keep their order.
  std::filesystem::path file = dir / "schedules.json";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::now());
  std::shared_ptr<FakeClock> runnerClock = std::make_shared<FakeClock>(Time());
  std::shared_ptr<Store> store;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<runner::Executor> executor =
      std::make_shared<runner::Executor>(launcher, runner::ExecutorOptions{std::nullopt, 100ms});
  std::shared_ptr<qt::RecordingNotifier> notifier = std::make_shared<qt::RecordingNotifier>();
  std::shared_ptr<Completions> completions = std::make_shared<Completions>();
  std::vector<Command> commands;
  std::shared_ptr<RunningTasks> running;  // shared by the runners a test makes; none: each its own
  // Declared last and therefore destroyed first, while the directory, the store and the notifier
  // still exist.
  std::unique_ptr<Runner> runner;
};

TEST_F(RunnerTest, DueTasksRunConcurrentlyOnTheTick) {
  // Each command waits for the other one to have started, so both succeed only side by side.
  auto waitsFor = [&](const char* mine, const char* other) {
    // The loop gives up after 150 rounds of 0.02 s, about 3 s, which is inside both the 10 s run
    // limit and the 5 s the test waits. If the runs went one after the other, the first would give
    // up, print nothing and fail.
    return "touch " + singleQuoted(dir / mine) + "; i=0; while [ ! -e " + singleQuoted(dir / other) +
           " ] && [ $i -lt 150 ]; do sleep 0.02; i=$((i+1)); done; [ -e " + singleQuoted(dir / other) +
           " ] && echo met";
  };
  commands = {makeCommand("cmd-a", "A", waitsFor("a", "b")), makeCommand("cmd-b", "B", waitsFor("b", "a"))};
  // The task names CMD-A while the command's id is cmd-a: the run must find it regardless of case.
  add(makeTask("task-a", "Task A", "CMD-A", /*notify=*/true));
  add(makeTask("task-b", "Task B", "cmd-b"));
  // Tasks A and B are created at T and due at T+60 min. The third is created at T+61 and so due at
  // T+121, and the clock stops at T+62, so exactly two tasks are due when the runner starts.
  clock->advance(61min);
  add(makeTask("later", "Later", "cmd-a"));  // created now, so due only in an hour
  clock->advance(1min);

  {
    qt::CapturedStderr quiet;
    makeRunner().Start();
    ASSERT_TRUE(completions->waitFor(2, 5s));
    ASSERT_TRUE(runner->waitIdle(5s));
    runner->Stop();
  }

  auto done = completions->Snapshot();
  ASSERT_EQ(done.size(), 2u);
  // The two runs may finish in either order, so the checks go by the task's id and not by
  // position.
  for (const auto& e : done) {
    const RunCompletion& c = e.completion;
    EXPECT_TRUE(c.Success) << c.Task.id << ": " << c.Output;
    EXPECT_EQ(c.Output, "met");
    EXPECT_EQ(c.ExecutionState, runner::kExecutionCompleted);
    EXPECT_EQ(c.RunSource, kRunSourceScheduled);
    ASSERT_TRUE(c.Command.has_value());
    const ScheduledTask stored = storedTask(c.Task.id);
    EXPECT_EQ(stored.lastOutcome, models::kOutcomeSuccess);
    EXPECT_EQ(stored.lastOutput, "met");
    ASSERT_TRUE(stored.lastRunAt.has_value());
    EXPECT_EQ(c.RanAt, *stored.lastRunAt);
    // The next run counts from the end of this one.
    EXPECT_EQ(*stored.nextRunAt, stored.lastRunAt->add(60min));
  }
  EXPECT_FALSE(storedTask("later").lastRunAt.has_value());
  // Two runs but one notice, because only task A was made with notify.
  EXPECT_THAT(notifier->notices(), ElementsAre(notify::Notice{"Scheduled task completed.", "Task A\nmet"}));
}

// An id with no command, a disabled command and a sensor must all end the same way. The failure is
// recorded and reported like a run, but since nothing was started there is no line on stderr and
// no schedule entry in the log.
TEST_F(RunnerTest, MissingDisabledOrSensorCommandFailsWithCommandNotFound) {
  Command disabled = makeCommand("off", "Off", "true");
  disabled.isEnabled = false;
  Command sensor = makeCommand("probe", "Probe", "true");
  sensor.kind = std::string(models::kKindSensor);
  commands = {disabled, sensor};
  add(makeTask("t-gone", "Gone", "deleted", /*notify=*/true));
  add(makeTask("t-off", "Disabled", "off"));
  add(makeTask("t-probe", "Sensor", "probe"));
  Runner& r = makeRunner();
  // The default logger is shared by the whole process, so it is on only for these calls, and its
  // state is read before it is switched off again.
  diagnostics::defaultLogger().SetEnabled(true);

  qt::CapturedStderr captured;
  // The runner is never started and the tasks are an hour from due: a direct run needs neither a
  // tick nor a due time.
  for (const char* id : {"t-gone", "t-off", "t-probe"}) {
    TaskRunOutcome out = r.RunNowContextWithSourceResult(Context::background(), id, kRunSourceCloudRunNow);
    EXPECT_FALSE(out.result.Success) << id;
    EXPECT_EQ(out.result.Output, "Command not found") << id;
    EXPECT_EQ(out.result.FailureKind, runner::kFailureUnknown) << id;
    ASSERT_TRUE(out.task.has_value()) << id;
    EXPECT_EQ(out.task->lastOutcome, models::kOutcomeFail) << id;
    const ScheduledTask stored = storedTask(id);
    EXPECT_EQ(stored.lastOutcome, models::kOutcomeFail) << id;
    EXPECT_EQ(stored.lastOutput, "Command not found") << id;
  }
  EXPECT_EQ(captured.text(), "");
  const auto log = diagnostics::defaultLogger().State();
  diagnostics::defaultLogger().SetEnabled(false);
  for (const auto& e : log.entries) EXPECT_NE(e.category, diagnostics::kCategorySchedule) << e.message;

  auto done = completions->Snapshot();
  ASSERT_EQ(done.size(), 3u);
  for (const auto& e : done) {
    // The command is left out even for the disabled and sensor cases, where one with the right id
    // is in the list.
    EXPECT_FALSE(e.completion.Command.has_value());
    EXPECT_EQ(e.completion.Output, "Command not found");
    EXPECT_EQ(e.completion.RunSource, kRunSourceCloudRunNow);
  }
  EXPECT_EQ(done[0].noticesBefore, 1u);  // the notice comes before the callback
  EXPECT_THAT(notifier->notices(),
              ElementsAre(notify::Notice{"Scheduled task failed.", "Gone\nCommand not found"}));
}

TEST_F(RunnerTest, DiagnosticLogAndOnlyScheduleEntriesForARun) {
  // The quotes in the names are there to show the difference between the two outputs: stderr
  // escapes them, the log's metadata keeps them as they are.
  commands = {makeCommand("echo", "Echo \"it\"", "echo hello"), makeCommand("bad", "Bad", "exit 3")};
  add(makeTask("t1", "Morning \"brew\"", "echo"));
  add(makeTask("t2", "Broken", "bad"));
  Runner& r = makeRunner();
  auto& logger = diagnostics::defaultLogger();
  logger.SetEnabled(true);

  std::string err;
  {
    qt::CapturedStderr captured;
    EXPECT_TRUE(r.RunNow("t1").success);
    EXPECT_FALSE(r.RunNow("t2").success);
    err = captured.text();
  }
  auto state = logger.State();
  logger.SetEnabled(false);

  // The stamp takes 20 characters with its trailing space: 10 for the date, a space, 8 for the
  // time, a space. The second line relies on that count. The doubled escaping in the pattern
  // matches one backslash before each inner quote.
  EXPECT_THAT(err,
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "Running scheduled task \"Morning \\\\\"brew\\\\\"\" -> \"Echo \\\\\"it\\\\\"\"\n"
                           "[0-9/: ]{20}Running scheduled task \"Broken\" -> \"Bad\"\n"));

  std::vector<diagnostics::LogEntry> entries;
  for (auto& e : state.entries) {
    // Other parts of the program may log during a run, so only schedule entries are kept before
    // counting.
    if (e.category == diagnostics::kCategorySchedule) entries.push_back(e);
  }
  // Two entries for each run, in order: 0 and 1 belong to t1, 2 and 3 to t2.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].message, "Scheduled task started");
  EXPECT_EQ(entries[0].metadata,
            (diagnostics::Metadata{{"command", "Echo \"it\""}, {"id", "t1"}, {"name", "Morning \"brew\""}}));
  EXPECT_EQ(entries[1].level, "success");
  EXPECT_EQ(entries[1].message, "Scheduled task completed");
  EXPECT_EQ(entries[1].metadata.at("success"), "true");
  EXPECT_THAT(entries[1].metadata.at("durationMs"), MatchesRegex("[0-9]+"));
  // The size is checked as well, so a key added to the completion entry shows up here.
  EXPECT_EQ(entries[1].metadata.size(), 5u);
  EXPECT_EQ(entries[3].level, "error");
  EXPECT_EQ(entries[3].metadata.at("success"), "false");
  EXPECT_EQ(entries[3].metadata.at("id"), "t2");
}

TEST_F(RunnerTest, LongRunIsNotStartedAgainByLaterTicks) {
  // The run lasts until the test has seen ten ticks go by while it ran.
  const auto runs = dir / "runs.log";
  const auto release = dir / "release";
  commands = {makeCommand("slow", "Slow",
                          "echo run >> " + singleQuoted(runs) + "; while [ ! -e " + singleQuoted(release) +
                              " ]; do sleep 0.01; done")};
  add(makeTask("slow-task", "Slow", "slow"));
  clock->advance(61min);

  qt::CapturedStderr quiet;
  makeRunner(10ms).Start();
  ASSERT_TRUE(qt::waitUntil([&] { return lineCount(runs) == 1; }));
  const int started = runnerClock->reads();
  // The release file is not there yet, so the command is still looping while these ticks pass, and
  // its task is still due. Each tick is a chance to start it a second time.
  EXPECT_TRUE(qt::waitUntil([&] { return runnerClock->reads() >= started + 10; }))
      << "the runner stopped ticking";
  qt::writeAll(release, "");
  ASSERT_TRUE(completions->waitFor(1, 5s));
  // The callback comes after the record, so ticks counted from here see the new next run time. The
  // clock has not moved, so they must start nothing either.
  const int recorded = runnerClock->reads();
  EXPECT_TRUE(qt::waitUntil([&] { return runnerClock->reads() >= recorded + 3; }));  // ticks after the record
  // Stopping and waiting comes before the counts, so that no late run can add a line after they
  // are taken.
  runner->Stop();
  ASSERT_TRUE(runner->waitIdle(5s));

  EXPECT_EQ(lineCount(runs), 1u);
  EXPECT_EQ(completions->Snapshot().size(), 1u);
}

TEST_F(RunnerTest, CompletionComesAfterTheRecordAndTheRunWaitsForIt) {
  commands = {makeCommand("echo", "Echo", "echo '  hello  '")};
  ScheduledTask t = makeTask("t1", "Hello", "echo", /*notify=*/true);
  // An earlier outcome unlike the new one lets the callback tell the task as it was before the run
  // from the task as stored after it.
  t.lastOutcome = "Fail";
  t.lastOutput = "earlier";
  add(t);

  std::atomic<bool> returned{false};
  std::optional<ScheduledTask> seenInFile;
  std::size_t noticesSeen = 0;
  Runner& r = makeRunner(20ms, [&](const RunCompletion& c) {
    seenInFile = storedTask(c.Task.id);
    noticesSeen = notifier->count();
    EXPECT_EQ(c.Task.lastOutcome, "Fail");  // the task as read before the run
    EXPECT_EQ(c.Task.lastOutput, "earlier");
    EXPECT_EQ(c.RanAt, *seenInFile->lastRunAt);
    ASSERT_TRUE(c.Command.has_value());
    EXPECT_EQ(c.Command->id, "echo");
    EXPECT_EQ(c.RunSource, kRunSourceRunNow);
    // The delay makes the order visible: if RunNow returned without waiting for the callback,
    // returned would still be false when it is checked.
    std::this_thread::sleep_for(30ms);
    returned = true;
  });

  RunNowResult res;
  {
    qt::CapturedStderr quiet;
    // The stored id is t1; a run by hand also finds the task regardless of case.
    res = r.RunNow("T1");
  }
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(res.success);
  // The command prints two spaces on either side of the word, and the output comes back trimmed.
  EXPECT_EQ(res.output, "hello");
  ASSERT_TRUE(res.task.has_value());
  EXPECT_EQ(res.task->lastOutcome, models::kOutcomeSuccess);
  ASSERT_TRUE(seenInFile.has_value());
  EXPECT_EQ(seenInFile->lastOutcome, models::kOutcomeSuccess);
  EXPECT_EQ(seenInFile->lastOutput, "hello");
  EXPECT_EQ(noticesSeen, 1u);
}

TEST_F(RunnerTest, UnknownTaskIsNotRecordedNotifiedOrReported) {
  commands = {makeCommand("echo", "Echo", "echo hi")};
  add(makeTask("t1", "Hello", "echo", true));
  Runner& r = makeRunner();
  TaskRunOutcome out = r.RunNowContextWithSourceResult(Context::background(), "nope", kRunSourceRunNow);
  EXPECT_FALSE(out.result.Success);
  EXPECT_EQ(out.result.Output, "Scheduled task not found");
  EXPECT_EQ(out.result.FailureKind, runner::kFailureUnknown);
  // Unlike a task whose command is missing, an unknown id leaves no task to record against, so the
  // result is the only trace of the call.
  EXPECT_FALSE(out.task.has_value());
  EXPECT_EQ(notifier->count(), 0u);
  EXPECT_TRUE(completions->Snapshot().empty());
  EXPECT_FALSE(storedTask("t1").lastRunAt.has_value());
}

TEST_F(RunnerTest, TerminalTaskRecordsLaunchedAndShowsTheLaunchedNotice) {
  Command term = makeCommand("term", "Term", "top");
  term.executionMode = std::string(models::kModeTerminal);
  commands = {term};
  // A name of only spaces counts as no name, so the notice below shows the general words
  // "Scheduled task" in its place.
  add(makeTask("t1", "  ", "term", true));
  Runner& r = makeRunner();

  RunNowResult res;
  {
    qt::CapturedStderr quiet;
    res = r.RunNow("t1");
  }
  EXPECT_TRUE(res.success);
  EXPECT_EQ(launcher->requests.size(), 1u);
  EXPECT_EQ(storedTask("t1").lastOutcome, models::kOutcomeLaunched);
  EXPECT_THAT(notifier->notices(), ElementsAre(notify::Notice{"Scheduled task launched in Terminal.",
                                                              "Scheduled task\nLaunched in Terminal."}));
  auto done = completions->Snapshot();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].completion.ExecutionState, runner::kExecutionLaunched);
  EXPECT_EQ(done[0].completion.RunID, "run-7");
}

TEST_F(RunnerTest, CommandsAndTimeoutAreReplacedTogether) {
  commands = {makeCommand("c", "Quick", "echo quick")};
  add(makeTask("t1", "Task", "c"));
  Runner& r = makeRunner();
  EXPECT_EQ(r.TimeoutSeconds(), 10);
  // Zero does not mean no limit: the default limit is used.
  r.setCommandsAndTimeout(commands, 0);
  EXPECT_EQ(r.TimeoutSeconds(), kDefaultRunTimeoutSeconds);

  // The replacement has the id C while the task still names c. It sleeps for 5 s under a limit of
  // 1 s, so one run shows both that the new command and that the new limit are in force.
  r.setCommandsAndTimeout({makeCommand("C", "Slow", "echo started; sleep 5")}, 1);
  RunNowResult res;
  std::string err;
  {
    qt::CapturedStderr captured;
    res = r.RunNow("t1");
    err = captured.text();
  }
  EXPECT_FALSE(res.success);
  // What was printed before the limit is kept, followed by a blank line and the timeout message.
  EXPECT_EQ(res.output, "started\n\nCommand timed out after 1 seconds.");
  EXPECT_NE(err.find("-> \"Slow\""), std::string::npos) << err;
  ASSERT_EQ(r.Commands().size(), 1u);
  EXPECT_EQ(r.Commands()[0].name, "Slow");
}

TEST_F(RunnerTest, StopEndsTheTickAtOnceAndForGood) {
  commands = {makeCommand("c", "Quick", "echo finished")};
  add(makeTask("t1", "Task", "c"));

  {
    // A long interval still stops at once.
    Runner& idle = makeRunner(1h);
    idle.Start();
    const auto t0 = std::chrono::steady_clock::now();
    idle.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    runner.reset();
  }

  qt::CapturedStderr quiet;
  // Moved only after the idle runner is gone, so the one completion awaited below must come from
  // the second runner.
  clock->advance(61min);
  Runner& r = makeRunner();
  r.Start();
  ASSERT_TRUE(completions->waitFor(1, 5s));
  EXPECT_EQ(completions->Snapshot()[0].completion.Output, "finished");
  r.Stop();
  r.Stop();  // does nothing
  // The run's thread calls back before it ends; it is gone once the runner is idle.
  ASSERT_TRUE(r.waitIdle(5s));
  r.Start();  // a stopped runner does not tick again
  EXPECT_EQ(r.runThreads(), 0u);

  // Due again, but the stopped runner starts nothing.
  clock->advance(2h);
  // Five intervals of 20 ms, long enough for a runner that still ticked to start the task.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(completions->Snapshot().size(), 1u);
}

TEST_F(RunnerTest, WallClockSetBackWhileRunningRecountsNextRunsFromTheNewNow) {
  commands = {makeCommand("c", "Quick", "echo ran")};
  ScheduledTask minutely = makeTask("minutely", "Every minute", "c");
  minutely.intervalMinutes = 1;
  add(minutely);
  ScheduledTask daily = makeTask("daily", "Daily", "c");
  daily.scheduleType = "daily";
  add(daily);
  const Time created = *storedTask("minutely").createdAt;

  qt::CapturedStderr quiet;
  clock->advance(1min);
  makeRunner().Start();
  ASSERT_TRUE(completions->waitFor(1, 5s));
  const Time ranAt = *storedTask("minutely").lastRunAt;
  // The start time is the real one, so the test does not assume whether the daily task has run; it
  // only compares the outcome with this reading later.
  const std::string dailyOutcome = storedTask("daily").lastOutcome;

  // Their next runs now lie 30 days ahead of the wall clock.
  clock->setWall(-30 * 24h);
  const Time back = clock->now();
  // The recount happens on a later tick in the runner's thread, so the file is polled until it
  // shows the new time.
  ASSERT_TRUE(qt::waitUntil([&] {
    const ScheduledTask t = storedTask("minutely");
    return t.nextRunAt && *t.nextRunAt == back.add(1min);
  })) << "the next run was recalculated from the new now";
  // Only the next runs changed.
  const ScheduledTask recounted = storedTask("minutely");
  EXPECT_EQ(recounted.lastRunAt, ranAt);
  EXPECT_EQ(recounted.createdAt, created);
  EXPECT_EQ(recounted.lastOutput, "ran");
  const ScheduledTask dailyNow = storedTask("daily");
  ASSERT_TRUE(dailyNow.nextRunAt.has_value());
  EXPECT_GT(*dailyNow.nextRunAt, back);
  // An hour more than a plain day, which leaves room for a day lengthened by a change of the
  // clocks.
  EXPECT_LE(*dailyNow.nextRunAt, back.add(25h));
  EXPECT_EQ(dailyNow.lastOutcome, dailyOutcome);

  // Moves both clocks, so this is time passing and not another step. Now equals the recounted next
  // run exactly, and the recorded time below can be compared without a margin.
  clock->advance(1min);
  ASSERT_TRUE(completions->waitFor(2, 5s)) << "the minutely task ran a minute after the step";
  EXPECT_EQ(completions->Snapshot()[1].completion.Task.id, "minutely");
  EXPECT_EQ(storedTask("minutely").lastRunAt, back.add(1min));
}

TEST_F(RunnerTest, TicksWithoutAStepBackRecalculateNothing) {
  commands = {makeCommand("c", "Quick", "echo ran")};
  ScheduledTask rare = makeTask("rare", "Rare", "c");
  // Ten days, or 14400 minutes. The moves below add up to about one day, so the task never falls
  // due and no run can rewrite the file.
  rare.intervalMinutes = 10 * 24 * 60;
  add(rare);
  makeRunner().Start();

  struct Case {
    const char* name;
    std::function<void()> move;
  };
  // The cases run in order on the same clocks, each starting from where the one before left them.
  const Case cases[] = {
      {"both clocks advance", [&] { clock->advance(1min); }},
      {"the wall clock is set forward", [&] { clock->setWall(24h); }},
      {"the wall clock falls back within the tolerance", [&] { clock->setWall(-1s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inode is compared as well as the bytes: a save that puts a new file in place shows even
    // when the contents come out the same.
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string bytes = qt::readAll(file);
    c.move();
    // Read after the move, so the three ticks that follow have all had the moved clock to look at.
    const int ticks = runnerClock->reads();
    ASSERT_TRUE(qt::waitUntil([&] { return runnerClock->reads() >= ticks + 3; }));
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
    EXPECT_EQ(qt::readAll(file), bytes);
  }
  EXPECT_TRUE(completions->Snapshot().empty());
}

// True once the process is gone (reaped, not a zombie).
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST_F(RunnerTest, StopLetsARunInProgressFinishAndItsSetWaitsForIt) {
  // The run starts, says so, and ends only once the test lets it (after Stop).
  const auto started = dir / "started";
  const auto release = dir / "release";
  commands = {makeCommand("c", "Gated",
                          "touch " + singleQuoted(started) + " && while [ ! -e " + singleQuoted(release) +
                              " ]; do sleep 0.01; done; echo finished")};
  add(makeTask("t1", "Task", "c"));
  qt::CapturedStderr quiet;
  clock->advance(61min);
  // Must be set before the runner is made, since the set is handed over in its options.
  running = std::make_shared<RunningTasks>();
  Runner& r = makeRunner();
  r.Start();
  // Without this wait Stop could come before any tick had started the run, and there would be
  // nothing in progress to test.
  ASSERT_TRUE(qt::waitUntil([&] { return std::filesystem::exists(started); }));
  r.Stop();
  EXPECT_EQ(r.runThreads(), 1u);  // still running after Stop
  qt::writeAll(release, "");
  // True means that the runs ended by themselves within the time given; the test on cancelled runs
  // below gets false from the same call.
  EXPECT_TRUE(running->finish(10s));
  EXPECT_EQ(r.runThreads(), 0u);
  auto done = completions->Snapshot();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].completion.Success);
  EXPECT_EQ(done[0].completion.Output, "finished");
}

// A restart replaces the runner while a run is in progress: the run goes on past the runner that
// started it (or the one-off runner of run now), records its outcome, shows its notice and
// reports, and the new runner over the same file, which shares the set of running tasks, does not
// start the task meanwhile, though it stays due and the new runner ticks (it runs another task).
TEST_F(RunnerTest, ARunGoesOnPastItsRunnerAndNoRunnerSharingItsSetStartsItMeanwhile) {
  const auto starts = dir / "starts";
  const auto release = dir / "release";
  commands = {makeCommand("held", "Held",
                          "echo run >> " + singleQuoted(starts) + " && while [ ! -e " +
                              singleQuoted(release) + " ]; do sleep 0.01; done; echo finished"),
              makeCommand("quick", "Quick", "echo quick")};
  qt::CapturedStderr quiet;

  struct Way {
    const char* name;
    std::string source;
    // Starts the held run; it may run on the given thread.
    std::function<void(std::jthread&)> start;
  };
  const std::vector<Way> ways = {
      {"the tick of a runner that is then stopped and dropped", std::string(kRunSourceScheduled),
       [&](std::jthread&) {
         auto first = newTestRunner(store);
         first->Start();
         ASSERT_TRUE(qt::waitUntil([&] { return lineCount(starts) == 1; }));
         // The runner is destroyed at the end of this lambda with its run still held. The run
         // belongs to the shared set, so dropping the runner neither waits for it nor cancels it.
         first->Stop();
       }},
      {"run now on a one-off runner", std::string(kRunSourceRunNow),
       [&](std::jthread& caller) {
         caller = std::jthread([&] {
           auto oneOff = newTestRunner(store);
           EXPECT_TRUE(oneOff->RunNow("held-task").success);
         });
         ASSERT_TRUE(qt::waitUntil([&] { return lineCount(starts) == 1; }));
       }},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string held = "held-task", quick = "quick-task-" + std::to_string(++n);
    // Both files are left from the previous way. An old release file would let the run end at
    // once, and old lines would spoil the count of starts.
    std::filesystem::remove(starts);
    std::filesystem::remove(release);
    // Completions pile up over both ways, so the expected positions are counted from here.
    const std::size_t before = completions->Snapshot().size();
    // A set for each way, because the previous one has been closed. It must exist before start
    // makes its runner.
    running = std::make_shared<RunningTasks>();
    add(makeTask(held, "Held", "held", /*notify=*/true));
    clock->advance(61min);
    std::jthread caller;
    way.start(caller);
    // An assertion that fails inside the start function leaves only that function, so the test has
    // to look for it here.
    if (HasFatalFailure()) return;

    // The next runner works from a store of its own over the file, as after a restart. Its task is
    // due only now.
    add(makeTask(quick, "Quick", "quick"));
    // The held task, due at T+60 min, was started at T+61. The quick one was created then and is
    // due at T+121, so at T+122 both are due, and only the shared set keeps the held one from
    // starting again.
    clock->advance(61min);
    auto fresh = NewStore(file, [c = clock] { return c->now(); });
    ASSERT_TRUE(fresh->Load().has_value());
    runner = newTestRunner(fresh);
    runner->Start();
    // The quick task's completion proves that the new runner has ticked with the held task due,
    // which gives the checks that follow their meaning.
    ASSERT_TRUE(completions->waitFor(before + 1, 5s));
    EXPECT_EQ(completions->Snapshot()[before].completion.Task.id, quick);
    EXPECT_EQ(lineCount(starts), 1u) << "the task was started again while its run was in progress";
    EXPECT_FALSE(storedTask(held).lastRunAt.has_value());

    qt::writeAll(release, "");
    ASSERT_TRUE(completions->waitFor(before + 2, 10s));
    // Joined here so that the caller's own check on the result of RunNow belongs to this way.
    if (caller.joinable()) caller.join();
    const RunCompletion c = completions->Snapshot()[before + 1].completion;
    EXPECT_EQ(c.Task.id, held);
    EXPECT_TRUE(c.Success);
    EXPECT_EQ(c.Output, "finished");
    EXPECT_EQ(c.RunSource, way.source);
    EXPECT_EQ(storedTask(held).lastOutcome, models::kOutcomeSuccess);
    EXPECT_EQ(storedTask(held).lastOutput, "finished");
    ASSERT_GT(notifier->count(), 0u);
    EXPECT_EQ(notifier->notices().back(), (notify::Notice{"Scheduled task completed.", "Held\nfinished"}));
    runner->Stop();
    running->close();
    EXPECT_EQ(running->runThreads(), 0u);
    EXPECT_EQ(lineCount(starts), 1u);
    // The held id is used again in the next way, which expects a task that has no last run.
    for (const std::string& id : {held, quick}) ASSERT_TRUE(store->Delete(id).has_value());
  }
}

TEST_F(RunnerTest, FinishOrDropCancelsScheduledRunsLeftAtTheLimitAndJoinsThem) {
  // Each run writes the pid of its process, then would take far longer than the test.
  auto longRun = [&](const char* name) {
    const auto pid = dir / name;
    // The pid goes to a temporary name and is then moved, so a test that sees the file can read a
    // whole number. The exec keeps the shell's pid for the sleep, so the number written is that of
    // the process to be ended.
    return "echo $$ > " + singleQuoted(pid.string() + ".tmp") + " && mv " +
           singleQuoted(pid.string() + ".tmp") + " " + singleQuoted(pid) + " && exec sleep 60";
  };
  commands = {makeCommand("a", "A", longRun("pid-a")), makeCommand("b", "B", longRun("pid-b"))};
  add(makeTask("task-a", "Task A", "a", /*notify=*/true));
  add(makeTask("task-b", "Task B", "b"));
  qt::CapturedStderr quiet;

  struct Way {
    const char* name;
    bool sharedSet;
    std::function<void()> end;
  };
  // Two ways to reach the same end. finish gives false because the runs last 60 s and it allows 50
  // ms; a runner with its own set has to do the same work when it is destroyed.
  const std::vector<Way> ways = {
      {"the shared set's finish", true, [&] { EXPECT_FALSE(running->finish(50ms)); }},
      {"dropping a runner with a set of its own", false, [&] { runner.reset(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove(dir / "pid-a");
    std::filesystem::remove(dir / "pid-b");
    const std::size_t before = completions->Snapshot().size();
    running = way.sharedSet ? std::make_shared<RunningTasks>() : nullptr;
    // The tasks ran at T+61 min in the first way and are next due at T+121, so moving on to T+122
    // makes them due again for the second.
    clock->advance(61min);
    makeRunner().Start();
    ASSERT_TRUE(qt::waitUntil(
        [&] { return std::filesystem::exists(dir / "pid-a") && std::filesystem::exists(dir / "pid-b"); }));
    EXPECT_EQ(runner->runThreads(), 2u);
    const pid_t a = std::stoi(qt::readAll(dir / "pid-a"));
    const pid_t b = std::stoi(qt::readAll(dir / "pid-b"));
    Runner* r = runner.get();

    const auto t0 = std::chrono::steady_clock::now();
    way.end();
    // The 10 s time limit never came into it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // In the second way the runner is already destroyed, and r must not be followed.
    if (runner) {
      EXPECT_EQ(r->runThreads(), 0u);
    }
    // Checked without polling: the processes must be gone by the time the ending call returns.
    EXPECT_TRUE(gone(a));
    EXPECT_TRUE(gone(b));

    // Both runs were recorded and reported before their threads ended.
    auto done = completions->Snapshot();
    ASSERT_EQ(done.size(), before + 2);
    for (std::size_t i = before; i < done.size(); ++i) {
      const RunCompletion& c = done[i].completion;
      EXPECT_FALSE(c.Success) << c.Task.id;
      // A cancelled run fails like one that hit its limit, so the output is what tells the two
      // apart.
      EXPECT_EQ(c.Output.find("timed out"), std::string::npos) << c.Output;
      EXPECT_EQ(c.RunSource, kRunSourceScheduled);
      EXPECT_EQ(storedTask(c.Task.id).lastOutcome, models::kOutcomeFail) << c.Task.id;
    }
    // Dropped before the next way moves the clock, or this runner would still be ticking and could
    // start the tasks itself.
    runner.reset();
  }
  EXPECT_EQ(notifier->count(), 2u);  // task A asked for its notice, once per way
}

}  // namespace
}  // namespace quobex::schedules
