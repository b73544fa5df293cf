#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

#include "integration/app/fixture.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
using testing_support::AppFixture;
using testing_support::appThreadsAlive;
using testing_support::RunGate;
using testing_support::RunSignal;

class ScheduleOps : public AppFixture {};

std::string stringAt(const boost::json::value& v, std::string_view key) {
  return testing::stringField(v.as_object(), key);
}

// A saved command that notes each start in a file, says it has started, waits for the test, then
// prints "<id>-done".
std::string gatedCommand(const std::string& id, const std::filesystem::path& starts, const RunSignal& started,
                         const RunGate& gate) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","command":"echo run >> ')" + starts.string() +
         "'; echo started > '" + started.path() + "'; read x < '" + gate.path() + "'; echo " + id +
         R"(-done","kind":"command","isEnabled":true,"executionMode":"background"})";
}

std::size_t linesIn(const std::filesystem::path& p) {
  if (!std::filesystem::exists(p)) return 0;
  const std::string s = testing::readAll(p);
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

bool shown(const testing::RecordingNotifier& n, const notify::Notice& want) {
  for (const auto& notice : n.notices()) {
    if (notice == want) return true;
  }
  return false;
}

// A tray icon that notes when it is taken away.
class TrayGoneHost : public TrayHost {
 public:
  Result<> show(const TrayMenu&, std::function<void(TrayAction)>) override { return {}; }
  void remove() override { removed_ = true; }
  bool removed() const { return removed_; }

 private:
  std::atomic<bool> removed_{false};
};

// A backup that runs for minutes is in progress when the person saves another task, and the page
// restarts the host services: the run goes on to its end, its outcome and output are recorded and
// its notice shown, and the new runner, which runs the saved task, does not start it again
// meanwhile though it is still due.
TEST_F(ScheduleOps, APageSaveAndRestartLetAScheduledRunFinishAndTheNewRunnerLeavesItAlone) {
  const auto starts = dir_ / "starts";
  RunSignal started(dir_ / "started");
  RunGate gate(dir_ / "gate");
  writeConfig(
      "[" + gatedCommand("backup", starts, started, gate) +
          R"(,{"id":"quick","name":"Quick","command":"echo quick-done","kind":"command","isEnabled":true}])",
      /*timeoutSeconds=*/30);
  testing::writeAll(
      dir_ / "schedules.json",
      R"([{"id":"task-a","name":"A","commandID":"backup","isEnabled":true,"notifyOnRun":true,"scheduleType":"interval","intervalMinutes":1}])");
  // The runners' clock is five minutes ahead while the test says so, so that every task is due at
  // the next tick.
  auto ahead = std::make_shared<std::atomic<int>>(300);
  AppOptions o = options();
  o.api.runner.tickInterval = 50ms;
  o.api.runner.clock = [ahead] { return Time::now().add(std::chrono::seconds(ahead->load())); };
  Start(o);
  ASSERT_EQ(app_->GetServerStatus().state, "started");
  ASSERT_TRUE(started.wait(10s)) << "the runner never started task A";

  // Task B falls due only for the new runner. (A command that starts while the listener closes
  // holds the port until it has started, which a restart then cannot bind.)
  ahead->store(0);
  ASSERT_TRUE(call(
      "SaveSchedule",
      R"([{"id":"task-b","name":"B","commandID":"quick","isEnabled":true,"scheduleType":"interval","intervalMinutes":1}])"));
  auto restarted = call("RestartHostServices", "[]");
  ASSERT_TRUE(restarted) << restarted.error().message;
  ahead->store(300);
  // The retired server is done with (its thread has ended) and the new runner has ticked.
  EXPECT_TRUE(testing::waitUntil([] { return appThreadsAlive() == 0; })) << appThreadsAlive();
  ASSERT_TRUE(
      testing::waitUntil([&] { return stringAt(taskInFile("task-b"), "lastOutcome") == "Success"; }, 10s))
      << testing::readAll(dir_ / "schedules.json");
  EXPECT_TRUE(taskInFile("task-a").at("lastRunAt").is_null()) << "task A's run ended with the restart";
  EXPECT_EQ(linesIn(starts), 1u) << "task A was started again while it ran";

  ASSERT_TRUE(gate.release());
  ASSERT_TRUE(testing::waitUntil([&] { return !taskInFile("task-a").at("lastRunAt").is_null(); }, 10s));
  auto a = taskInFile("task-a");
  EXPECT_EQ(stringAt(a, "lastOutcome"), "Success");
  EXPECT_EQ(stringAt(a, "lastOutput"), "backup-done");
  EXPECT_TRUE(notifier_->waitForCount(1, 5s));
  EXPECT_TRUE(shown(*notifier_, {"Scheduled task completed.", "A\nbackup-done"}));
  EXPECT_EQ(linesIn(starts), 1u);
}

// At quit the tray goes first; a scheduled run and a run now from the page, both in progress, then
// finish and are recorded and noticed before the shutdown returns.
TEST_F(ScheduleOps, QuitLetsRunsInProgressFinishAfterTheTrayHasGone) {
  const auto starts = dir_ / "starts";
  RunSignal startedA(dir_ / "started-a"), startedB(dir_ / "started-b");
  RunGate gateA(dir_ / "gate-a"), gateB(dir_ / "gate-b");
  writeConfig("[" + gatedCommand("a", starts, startedA, gateA) + "," +
                  gatedCommand("b", starts, startedB, gateB) + "]",
              /*timeoutSeconds=*/30);
  testing::writeAll(
      dir_ / "schedules.json",
      R"([{"id":"task-a","name":"A","commandID":"a","isEnabled":true,"notifyOnRun":true,"scheduleType":"interval","intervalMinutes":1},)"
      R"({"id":"task-b","name":"B","commandID":"b","isEnabled":true,"notifyOnRun":true,"scheduleType":"interval","intervalMinutes":1440}])");
  auto tray = std::make_shared<TrayGoneHost>();
  AppOptions o = options();
  o.trayHost = tray;
  o.api.runner.tickInterval = 50ms;
  // Task A is due at the first tick; task B, due in a day, only runs when the page asks.
  o.api.runner.clock = [] { return Time::now().add(5min); };
  Start(o);
  ASSERT_TRUE(startedA.wait(10s)) << "the runner never started task A";
  Result<std::string> pageRun;
  std::jthread page([&] { pageRun = d_.call("RunSchedule", R"(["task-b"])"); });
  ASSERT_TRUE(startedB.wait(10s)) << "the page's run never started";

  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    app_->shutdown();
    stopped = true;
  });
  EXPECT_TRUE(testing::waitUntil([&] { return tray->removed(); }, 10s)) << "the tray waited for the runs";
  EXPECT_FALSE(stopped.load());
  EXPECT_TRUE(taskInFile("task-a").at("lastRunAt").is_null()) << "task A's run ended with the quit";
  EXPECT_TRUE(taskInFile("task-b").at("lastRunAt").is_null()) << "task B's run ended with the quit";
  // Both, whatever came of the other.
  EXPECT_TRUE(gateA.release());
  EXPECT_TRUE(gateB.release());
  stopper.join();

  for (const auto& [id, output] : {std::pair{"task-a", "a-done"}, std::pair{"task-b", "b-done"}}) {
    auto t = taskInFile(id);
    EXPECT_EQ(stringAt(t, "lastOutcome"), "Success") << id;
    EXPECT_EQ(stringAt(t, "lastOutput"), output) << id;
  }
  EXPECT_TRUE(shown(*notifier_, {"Scheduled task completed.", "A\na-done"}));
  EXPECT_TRUE(shown(*notifier_, {"Scheduled task completed.", "B\nb-done"}));
  page.join();
  ASSERT_TRUE(pageRun) << pageRun.error().message;
  EXPECT_EQ(*pageRun, R"({"success":true,"executionState":"completed","output":"b-done"})");
  EXPECT_EQ(linesIn(starts), 2u);
}

TEST_F(ScheduleOps, PageSaveDuringARunnerRecordBothSurviveAndTheRestartedRunnerRunsTheNewTask) {
  // Each run of A says it has started and lasts until the test lets it end.
  RunSignal started(dir_ / "a-started");
  RunGate gate(dir_ / "a-gate");
  writeConfig(
      "[" + gatedCommand("slow", dir_ / "a-starts", started, gate) + "," +
      R"({"id":"quick","name":"Quick","command":"echo quick-done","kind":"command","isEnabled":true,"executionMode":"background"}])");
  testing::writeAll(
      dir_ / "schedules.json",
      R"([{"id":"task-a","name":"A","commandID":"slow","isEnabled":true,"scheduleType":"interval","intervalMinutes":1}])");

  // The host services' runner sees a clock five minutes ahead until the test says otherwise, so
  // whatever is scheduled within the next minutes is due at its next tick.
  auto ahead = std::make_shared<std::atomic<int>>(300);
  AppOptions o = options();
  o.api.runner.tickInterval = 50ms;
  o.api.runner.clock = [ahead] { return Time::now().add(std::chrono::seconds(ahead->load())); };
  Start(o);
  ASSERT_EQ(app_->GetServerStatus().state, "started");

  ASSERT_TRUE(started.wait(10s)) << "the runner never started task A";
  ahead->store(0);  // nothing else falls due while the run is in progress

  auto saved = call(
      "SaveSchedule",
      R"([{"id":"task-b","name":"B","commandID":"quick","isEnabled":true,"scheduleType":"interval","intervalMinutes":1}])");
  ASSERT_TRUE(saved) << saved.error().message;
  // The page's save landed while A's run was still going on.
  bool sawA = false, sawB = false;
  for (const auto& t : saved->at("schedules").as_array()) {
    if (stringAt(t, "id") == "task-a") {
      sawA = true;
      EXPECT_TRUE(t.at("lastRunAt").is_null()) << "the save came after the run was recorded";
    }
    if (stringAt(t, "id") == "task-b") {
      sawB = true;
      EXPECT_EQ(stringAt(t, "commandName"), "Quick");
      EXPECT_FALSE(t.at("nextRunAt").is_null());
    }
  }
  EXPECT_TRUE(sawA && sawB);
  ASSERT_TRUE(gate.release());

  // The runner's record of A keeps the page's B, and the page's save kept A.
  ASSERT_TRUE(
      testing::waitUntil([&] { return stringAt(taskInFile("task-a"), "lastOutcome") == "Success"; }, 10s));
  auto a = taskInFile("task-a");
  auto b = taskInFile("task-b");
  EXPECT_NE(stringAt(a, "lastOutput").find("slow-done"), std::string::npos);
  ASSERT_TRUE(b.is_object()) << testing::readAll(dir_ / "schedules.json");
  EXPECT_TRUE(b.at("lastRunAt").is_null());
  const std::string firstRunOfA = stringAt(a, "lastRunAt");

  // As the page does after a save: restart the host services; their new runner works from the new
  // file.
  auto restarted = call("RestartHostServices", "[]");
  ASSERT_TRUE(restarted) << restarted.error().message;
  ahead->store(300);
  ASSERT_TRUE(
      testing::waitUntil([&] { return stringAt(taskInFile("task-b"), "lastOutcome") == "Success"; }, 10s))
      << testing::readAll(dir_ / "schedules.json");
  EXPECT_NE(stringAt(taskInFile("task-b"), "lastOutput").find("quick-done"), std::string::npos);
  // Let A's second run finish before the folder goes.
  ahead->store(0);
  EXPECT_TRUE(gate.release());
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto now = taskInFile("task-a");
        return stringAt(now, "lastRunAt") != firstRunOfA && stringAt(now, "lastOutcome") == "Success";
      },
      10s));
}

TEST_F(ScheduleOps, RunNowListDeleteAndTheirLogEntries) {
  writeConfig(
      R"([{"id":"hello","name":"Hello","command":"echo hi from task","kind":"command","isEnabled":true,"executionMode":"background"}])");
  testing::writeAll(
      dir_ / "schedules.json",
      R"([{"id":"task-ok","name":"OK","commandID":"hello","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":600},)"
      R"({"id":"task-orphan","name":"Orphan","commandID":"deleted","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":600}])");
  Start(options());

  auto ok = d_.call("RunSchedule", R"(["task-ok"])");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, R"({"success":true,"executionState":"completed","output":"hi from task"})");
  EXPECT_EQ(stringAt(taskInFile("task-ok"), "lastOutcome"), "Success");

  auto orphan = d_.call("RunSchedule", R"(["task-orphan"])");
  ASSERT_TRUE(orphan) << orphan.error().message;
  EXPECT_EQ(*orphan, R"({"success":false,"output":"Command not found"})");
  EXPECT_EQ(stringAt(taskInFile("task-orphan"), "lastOutcome"), "Fail");
  EXPECT_EQ(stringAt(taskInFile("task-orphan"), "lastOutput"), "Command not found");

  auto missing = d_.call("RunSchedule", R"(["no-such-task"])");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, R"({"success":false,"output":"Scheduled task not found"})");

  // Each run: one entry before, one after, with the outcome.
  std::vector<diagnostics::LogEntry> runs;
  for (const auto& e : log_.State().entries) {
    if (e.category == "schedule") runs.push_back(e);
  }
  ASSERT_EQ(runs.size(), 6u);
  struct Want {
    std::string level, message, id, success;
  };
  const Want want[] = {{"info", "Scheduled task run requested", "task-ok", ""},
                       {"success", "Scheduled task run completed", "task-ok", "true"},
                       {"info", "Scheduled task run requested", "task-orphan", ""},
                       {"error", "Scheduled task run completed", "task-orphan", "false"},
                       {"info", "Scheduled task run requested", "no-such-task", ""},
                       {"error", "Scheduled task run completed", "no-such-task", "false"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].level, want[i].level) << i;
    EXPECT_EQ(runs[i].message, want[i].message) << i;
    EXPECT_EQ(runs[i].metadata["id"], want[i].id) << i;
    if (want[i].success.empty()) {
      EXPECT_EQ(runs[i].metadata.size(), 1u) << i;
    } else {
      EXPECT_EQ(runs[i].metadata["success"], want[i].success) << i;
      const std::string& ms = runs[i].metadata["durationMs"];
      EXPECT_TRUE(!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos) << ms;
    }
  }

  auto listed = call("GetSchedules", "[]");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->as_array().size(), 2u);

  // An unknown ID is no error; a known one is found without regard to case.
  auto unknown = call("DeleteSchedule", R"(["nothing-here"])");
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_EQ(unknown->at("schedules").as_array().size(), 2u);
  auto deleted = call("DeleteSchedule", R"(["TASK-ORPHAN"])");
  ASSERT_TRUE(deleted) << deleted.error().message;
  ASSERT_EQ(deleted->at("schedules").as_array().size(), 1u);
  EXPECT_TRUE(taskInFile("task-orphan").is_null());
  EXPECT_TRUE(taskInFile("task-ok").is_object());
}

TEST_F(ScheduleOps, APageSaveKeepsTheStoredRunRecordOverTheCopyItSends) {
  writeConfig(R"([{"id":"hello","name":"Hello","command":"echo hi","kind":"command","isEnabled":true}])");
  // A run was recorded after the page read the task: its copy says never run.
  testing::writeAll(
      dir_ / "schedules.json",
      R"([{"id":"t1","name":"Old","commandID":"hello","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":60,)"
      R"("lastRunAt":"2026-03-07T10:00:00Z","lastOutcome":"Success","lastOutput":"hi"}])");
  Start(options());

  auto saved =
      call("SaveSchedule",
           R"([{"id":"t1","name":"Renamed","commandID":"hello","isEnabled":true,"scheduleType":"daily",)"
           R"("timeOfDayMinutes":120,"lastRunAt":null,"lastOutcome":"Fail","lastOutput":"stale"}])");
  ASSERT_TRUE(saved) << saved.error().message;
  auto t = taskInFile("t1");
  EXPECT_EQ(stringAt(t, "name"), "Renamed");
  EXPECT_EQ(t.at("timeOfDayMinutes").as_int64(), 120);
  EXPECT_EQ(stringAt(t, "lastRunAt"), "2026-03-07T10:00:00Z");
  EXPECT_EQ(stringAt(t, "lastOutcome"), "Success");
  EXPECT_EQ(stringAt(t, "lastOutput"), "hi");

  // A new task keeps what it was given.
  ASSERT_TRUE(call("SaveSchedule",
                   R"([{"id":"t2","name":"New","commandID":"hello","isEnabled":true,"scheduleType":"daily",)"
                   R"("lastOutcome":"Fail"}])"));
  EXPECT_EQ(stringAt(taskInFile("t2"), "lastOutcome"), "Fail");
}

TEST_F(ScheduleOps, AnUndecodableScheduleFileIsNeverOverwritten) {
  writeConfig(R"([{"id":"hello","name":"Hello","command":"echo hi","kind":"command","isEnabled":true}])");
  testing::writeAll(dir_ / "schedules.json", "[{\"id\": broken");
  Start(options());

  std::string err = callError(
      "SaveSchedule",
      R"([{"id":"t","name":"T","commandID":"hello","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":60}])");
  EXPECT_FALSE(err.starts_with("(no error")) << err;
  EXPECT_EQ(testing::readAll(dir_ / "schedules.json"), "[{\"id\": broken");
  // The listing, the dashboard and a run do not fail on it.
  auto listed = call("GetSchedules", "[]");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(call("GetDashboard", "[]"));
  auto run = d_.call("RunSchedule", R"(["t"])");
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(*run, R"({"success":false,"output":"Scheduled task not found"})");
}

}  // namespace
}  // namespace quobex::app
