// The application's handlers of relayed requests: called directly for their rules, and end to end
// on the double with the Node phone for what the phone sees.
#include "app/relay/requests.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "fakes/recording_notifier.h"
#include "fakes/relay_rig.h"
#include "runner/saved_run.h"

namespace quobex::app {
namespace {

using cloud::ClaimedRequest;
using cloud::HandledResult;
using cloud::RequestPayload;
using namespace std::chrono_literals;
namespace bj = boost::json;

class OpenedLauncher : public runner::TerminalLauncher {
 public:
  runner::ExecutionResult Launch(const Context&, const runner::TerminalLaunchRequest&) override {
    launches.add();
    return {.Success = true,
            .ExecutionState = std::string(runner::kExecutionLaunched),
            .RunID = "run-7",
            .Output = "Opened in a terminal window."};
  }
  testing::Arrivals launches;
};

models::Command cmd(std::string id, std::string line, std::string kind = "command", bool enabled = true,
                    std::string mode = "background") {
  models::Command c;
  c.id = id;
  c.name = "Name of " + id;
  c.command = std::move(line);
  c.kind = std::move(kind);
  c.isEnabled = enabled;
  c.executionMode = std::move(mode);
  return c;
}

models::ScheduledTask Task(std::string id, std::string commandId) {
  models::ScheduledTask t;
  t.id = std::move(id);
  t.name = "Task";
  t.commandID = std::move(commandId);
  t.isEnabled = true;
  t.scheduleType = "interval";
  t.intervalMinutes = 60;
  return t;
}

struct Env {
  Env() {
    config::Config cfg = config::Default();
    cfg.commandTimeoutSeconds = 10;
    cfg.commands = {cmd("echo", "echo hi"),
                    cmd("term", "true", "command", true, "terminal"),
                    cmd("temp", "echo 20", "sensor", false),
                    cmd("cpu", "echo 3%", "sensor"),
                    cmd("slow", "sleep 5"),
                    cmd("fail", "echo Request TIMED OUT; exit 3"),
                    cmd("broken", "echo nope; exit 2")};
    EXPECT_TRUE(config::Save(paths.configPath, cfg));
  }

  RelayRequestHandler::Services services() {
    RelayRequestHandler::Services s;
    s.settings = &settings;
    s.executor = executor;
    s.schedulesPath = paths.schedulesPath;
    s.uploadSnapshotForRequest = [this](const Context&) { snapshots.add(); };
    s.scheduleRunCompletion = [this](const schedules::RunCompletion& c) {
      std::lock_guard lock(mu);
      completions.push_back(c);
    };
    s.notifier = notifier;
    return s;
  }

  HandledResult handle(std::string type, RequestPayload payload) {
    ClaimedRequest r;
    r.id = "req";
    r.requestType = std::move(type);
    return handlers.HandleCloudRequest(Context::background(), r, payload);
  }

  int64_t numRuns(const std::string& id) {
    EXPECT_TRUE(settings.loadConfig());
    for (const auto& c : settings.current()->commands) {
      if (c.id == id) return c.numRuns;
    }
    return -1;
  }

  testing::TempDir dir;
  DataPaths paths = dataPathsIn(dir.path());
  SettingsCopy settings{paths};
  std::shared_ptr<OpenedLauncher> launcher = std::make_shared<OpenedLauncher>();
  std::shared_ptr<runner::Executor> executor = std::make_shared<runner::Executor>(launcher);
  std::shared_ptr<testing::RecordingNotifier> notifier = std::make_shared<testing::RecordingNotifier>();
  testing::Arrivals snapshots;
  std::mutex mu;
  std::vector<schedules::RunCompletion> completions;
  RelayRequestHandler handlers{services()};
};

RequestPayload payload(std::function<void(RequestPayload&)> fill) {
  RequestPayload p;
  fill(p);
  return p;
}

TEST(RelayRequests, RefusalsCarryOnlyTheirCodeAndText) {
  Env env;
  struct Case {
    std::string type;
    RequestPayload payload;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"reboot", {}, "unsupported_request_type", "This cloud request type is not supported by this host."},
      {"run_comand",
       {},
       "unsupported_request_type",
       "This cloud request type is not supported by this host."},
      {"run_command", payload([](auto& p) { p.commandId = "  "; }), "invalid_payload",
       "Cloud request is missing a saved item id."},
      {"run_command", payload([](auto& p) { p.commandId = "Name of echo"; }), "command_not_found",
       "Saved command was not found or is disabled."},
      {"run_command", payload([](auto& p) { p.commandId = "cpu"; }), "command_not_found",
       "Saved command was not found or is disabled."},
      {"refresh_sensor", payload([](auto& p) { p.sensorId = "temp"; }), "sensor_not_found",
       "Saved sensor was not found or is disabled."},
      {"schedule_delete", payload([](auto& p) { p.scheduleId = " "; }), "invalid_payload",
       "Cloud request is missing a schedule id."},
      {"schedule_run_now", {}, "invalid_payload", "Cloud request is missing a schedule id."},
      {"schedule_create", {}, "invalid_payload", "Cloud request is missing a scheduled task."},
      {"schedule_create", payload([](auto& p) { p.schedule = Task(" ", "echo"); }), "invalid_payload",
       "Cloud request is missing a scheduled task."},
      {"schedule_update", payload([](auto& p) { p.schedule = Task("nope", "echo"); }), "schedule_not_found",
       "Saved schedule was not found."},
      {"schedule_delete", payload([](auto& p) { p.scheduleId = "nope"; }), "schedule_not_found",
       "Saved schedule was not found."},
      {"schedule_toggle", payload([](auto& p) { p.scheduleId = "nope"; }), "schedule_not_found",
       "Saved schedule was not found."},
      {"reload_snapshot", {}, "cloud_disabled", "Cloud is not available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.code);
    const HandledResult h = env.handle(c.type, c.payload);
    EXPECT_EQ(h.errorCode, c.code);
    EXPECT_EQ(json::encode(h.result).find(R"("exitCode")"), std::string::npos);
    EXPECT_FALSE(h.result.success);
    EXPECT_EQ(h.result.requestType, c.type);
    EXPECT_EQ(h.result.errorCode, c.code);
    EXPECT_EQ(h.result.message, c.message);
    EXPECT_TRUE(h.result.output.empty());
    EXPECT_EQ(h.result.durationMs, 0);
    EXPECT_TRUE(h.result.completedAt);
  }
  EXPECT_EQ(env.snapshots.count(), 0);
}

TEST(RelayRequests, RunsCommandsAndSensorsByIdAndRecordsTheRun) {
  Env env;
  HandledResult h = env.handle(" RUN_Command ", payload([](auto& p) { p.commandId = "ECHO"; }));
  EXPECT_TRUE(h.result.success);
  EXPECT_EQ(h.errorCode, "");
  EXPECT_EQ(h.result.requestType, " RUN_Command ");
  EXPECT_EQ(h.result.commandId, "echo");
  EXPECT_EQ(h.result.stdoutText, "hi");
  EXPECT_EQ(h.result.exitCode, 0);
  EXPECT_EQ(h.result.executionState, "completed");
  EXPECT_EQ(env.numRuns("echo"), 1);

  h = env.handle("refresh_sensor", payload([](auto& p) { p.sensorId = "cpu"; }));
  EXPECT_TRUE(h.result.success);
  EXPECT_EQ(h.result.sensorId, "cpu");
  EXPECT_TRUE(h.result.commandId.empty());

  h = env.handle("run_command", payload([](auto& p) { p.commandId = "fail"; }));
  EXPECT_EQ(h.errorCode, "timeout");
  EXPECT_EQ(h.result.exitCode, 1);
  EXPECT_EQ(h.result.commandId, "fail");
  EXPECT_NE(h.result.output.find("TIMED OUT"), std::string::npos);
  EXPECT_EQ(h.result.message, h.result.output);
  EXPECT_EQ(env.numRuns("fail"), 1);

  h = env.handle("run_command", payload([](auto& p) { p.commandId = "broken"; }));
  EXPECT_EQ(h.errorCode, "host_execution_failed");
  EXPECT_TRUE(h.result.executionState.empty());
}

TEST(RelayRequests, TerminalCommandsNeedTheCapability) {
  Env env;
  HandledResult h = env.handle("run_command", payload([](auto& p) { p.commandId = "term"; }));
  EXPECT_EQ(h.errorCode, "terminal_client_update_required");
  EXPECT_EQ(h.result.exitCode, 1);
  EXPECT_EQ(h.result.message, runner::kTerminalRefusal);
  EXPECT_EQ(h.result.output, runner::kTerminalRefusal);
  EXPECT_EQ(h.result.durationMs, 0);
  EXPECT_EQ(env.launcher->launches.count(), 0);
  EXPECT_EQ(env.numRuns("term"), 0);

  h = env.handle("run_command", payload([](auto& p) {
                   p.commandId = "term";
                   p.capabilities = {std::string(models::kTerminalCapability)};
                 }));
  EXPECT_TRUE(h.result.success);
  EXPECT_EQ(h.result.executionState, "launched");
  EXPECT_EQ(h.result.runId, "run-7");
  EXPECT_EQ(h.result.output, "Opened in a terminal window.");
  EXPECT_TRUE(h.result.stdoutText.empty());
  EXPECT_FALSE(h.result.exitCode);
  EXPECT_EQ(env.launcher->launches.count(), 1);
}

TEST(RelayRequests, ScheduleChangesAndRunNow) {
  Env env;
  HandledResult h = env.handle("Schedule_Create", payload([](auto& p) { p.schedule = Task("t1", "echo"); }));
  ASSERT_TRUE(h.result.success) << h.result.message;
  EXPECT_EQ(h.result.action, "create");
  EXPECT_EQ(h.result.message, "Scheduled task saved.");
  ASSERT_TRUE(h.result.task);
  EXPECT_EQ(h.result.task->commandName, "Name of echo");
  EXPECT_EQ(env.snapshots.count(), 1);
  // A creation of a stored ID replaces it.
  auto renamed = Task("t1", "echo");
  renamed.name = "Renamed";
  h = env.handle("schedule_create", payload([&](auto& p) { p.schedule = renamed; }));
  EXPECT_EQ(h.result.action, "create");
  schedules::Store store(env.paths.schedulesPath);
  ASSERT_TRUE(store.Load());
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(store.List()[0].name, "Renamed");

  h = env.handle("schedule_update", payload([&](auto& p) { p.schedule = renamed; }));
  EXPECT_EQ(h.result.action, "update");

  for (bool want : {false, true}) {
    h = env.handle("schedule_toggle", payload([](auto& p) { p.scheduleId = " T1 "; }));
    EXPECT_EQ(h.result.message, "Scheduled task updated.");
    EXPECT_EQ(h.result.action, "toggle");
    ASSERT_TRUE(h.result.schedule);
    EXPECT_EQ(h.result.schedule->isEnabled, want);
  }

  h = env.handle("schedule_run_now", payload([](auto& p) { p.scheduleId = "t1"; }));
  EXPECT_TRUE(h.result.success) << h.result.message;
  EXPECT_EQ(h.result.scheduleId, "t1");
  EXPECT_EQ(h.result.stdoutText, "hi");
  ASSERT_TRUE(h.result.task);
  EXPECT_EQ(h.result.task->lastOutcome, "Success");
  {
    std::lock_guard lock(env.mu);
    ASSERT_EQ(env.completions.size(), 1u);
    EXPECT_EQ(env.completions[0].RunSource, "cloud_run_now");
  }

  h = env.handle("schedule_delete", payload([](auto& p) { p.scheduleId = "t1"; }));
  EXPECT_TRUE(h.result.deleted);
  EXPECT_EQ(h.result.message, "Scheduled task deleted.");
  EXPECT_EQ(env.snapshots.count(), 7);
}

TEST(RelayRequests, RunNowOfATerminalTaskNeedsTheCapability) {
  Env env;
  ASSERT_TRUE(env.handle("schedule_create", payload([](auto& p) { p.schedule = Task("t2", "term"); }))
                  .result.success);
  const HandledResult h = env.handle("schedule_run_now", payload([](auto& p) { p.scheduleId = "t2"; }));
  EXPECT_EQ(h.errorCode, "terminal_client_update_required");
  EXPECT_EQ(h.result.scheduleId, "t2");
  EXPECT_EQ(env.launcher->launches.count(), 0);
}

// ---- End to end on the double --------------------------------------------------------------

struct RelayEnv {
  RelayEnv() {
    auto services = env.services();
    // The snapshot goes up before the answer; record where it fell among the relay's calls.
    services.uploadSnapshotForRequest = [this](const Context& ctx) {
      cloud::UploadSnapshotRequest s;
      s.snapshotVersion = 1;
      s.setEnvelope(*cloud::Crypto::fromKey(rig->dataKey)->Encrypt("{}"));
      auto put = rig->manager->client().UploadSnapshot(ctx, rig->host.id, rig->host.hostToken, s);
      EXPECT_TRUE(put) << put.error().message();
    };
    services.uploadSnapshot = [](const Context&) -> Result<> { return {}; };
    handlers = std::make_unique<RelayRequestHandler>(services);
    rig = std::make_unique<cloud::rig::Rig>(*handlers);
  }
  Env env;
  std::unique_ptr<RelayRequestHandler> handlers;
  std::unique_ptr<cloud::rig::Rig> rig;
};

std::string sealedTask(const models::ScheduledTask& t) { return R"({"schedule":)" + json::encode(t) + "}"; }

TEST(RelayRequestsEndToEnd, ABackgroundEchoAndATerminalRefusal) {
  RelayEnv e;
  e.rig->queue("r1", "run_command", R"({"commandId":"echo"})");
  e.rig->queue("r2", "run_command", R"({"commandId":"term","capabilities":["other"]})");
  e.rig->Start();
  ASSERT_TRUE(e.rig->completed.waitFor(2));
  const bj::object r1 = e.rig->openResult("r1");
  EXPECT_EQ(r1.at("success"), true);
  EXPECT_EQ(e.rig->relay->Result("r1")->at("success"), true);
  EXPECT_EQ(r1.at("exitCode"), 0);
  EXPECT_EQ(r1.at("stdout"), "hi");
  const bj::object r2 = e.rig->openResult("r2");
  EXPECT_EQ(r2.at("success"), false);
  EXPECT_EQ(r2.at("errorCode"), "terminal_client_update_required");
  EXPECT_EQ(r2.at("message"), bj::value(runner::kTerminalRefusal));
  // The relay's code is the refusal's text, as older phones show it.
  EXPECT_EQ(e.rig->relay->Result("r2")->at("errorCode"), bj::value(runner::kTerminalRefusal));
}

TEST(RelayRequestsEndToEnd, TheFiveScheduleTypesUploadTheSnapshotBeforeTheResult) {
  RelayEnv e;
  e.rig->queue("s1", "schedule_create", sealedTask(Task("t1", "echo")));
  e.rig->queue("s2", "schedule_update", sealedTask(Task("t1", "echo")));
  e.rig->queue("s3", "schedule_toggle", R"({"scheduleId":"t1"})");
  e.rig->queue("s4", "schedule_run_now", R"({"scheduleId":"t1"})");
  e.rig->queue("s5", "schedule_delete", R"({"scheduleId":"t1"})");
  e.rig->Start();
  ASSERT_TRUE(e.rig->completed.waitFor(5));
  std::vector<std::string> order;
  for (const auto& r : e.rig->svc->journal()) {
    if (r.method == "PUT" && r.path == "/cloud/hosts/h1/snapshot") order.push_back("snapshot");
    if (r.path.ends_with("/result"))
      order.push_back(r.path.substr(std::string("/cloud/requests/").size(), 2));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"snapshot", "s1", "snapshot", "s2", "snapshot", "s3", "snapshot",
                                             "s4", "snapshot", "s5"}));
  for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) {
    EXPECT_EQ(e.rig->openResult(id).at("success"), true) << id;
  }
  EXPECT_EQ(e.rig->openResult("s4").at("stdout"), "hi");
  std::lock_guard lock(e.env.mu);
  ASSERT_EQ(e.env.completions.size(), 1u);
  EXPECT_EQ(e.env.completions[0].RunSource, "cloud_run_now");
}

TEST(RelayRequestsEndToEnd, CancelDuringSleepGivesNoResult) {
  RelayEnv e;
  e.rig->queue("slow", "run_command", R"({"commandId":"slow"})");
  e.rig->Start();
  ASSERT_TRUE(e.rig->claimed.waitFor(1));
  ASSERT_TRUE(testing::waitUntil([&] { return e.rig->relay->markedRunning("slow"); }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(e.rig->relay->push(R"({"type":"request.cancelled","requestId":"slow"})"));
  ASSERT_TRUE(e.rig->ended.waitFor(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(e.rig->calls("/cloud/requests/slow/result").empty());
}

}  // namespace
}  // namespace quobex::app
