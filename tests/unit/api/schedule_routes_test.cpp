#include <sys/resource.h>

#include <limits>

#include "unit/api/api_fixture.h"
#include "fakes/schedule_times.h"

namespace quobex::api::testing {
namespace {

const std::string kMissingTask = R"({"success":false,"error":"Scheduled task not found"})"
                                 "\n";

class ScheduleRoutes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    models::Command term = makeCommand("term", "Top", "top");
    term.executionMode = "terminal";
    term.isEnabled = false;  // refused for an old phone even while disabled
    cfg.commands.push_back(term);
    Start();
    approve();
  }

  static std::string Task(std::string id, std::string command, std::string name = "Morning") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","commandID":")" + command +
           R"(","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":540})";
  }
};

TEST_F(ScheduleRoutes, CreateListAndReplace) {
  EXPECT_EQ(authed("GET", "/schedules").body, "{\"success\":true,\"count\":0,\"schedules\":[]}\n");

  http::Reply created = authed("POST", "/schedules", {}, Task("t1", "hello"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(keys(created), (std::vector<std::string>{"success", "task", "message"}));
  auto body = json(created);
  EXPECT_EQ(body.at("message"), "Scheduled task created.");
  EXPECT_EQ(body.at("task").at("commandName"), "Say Hello");
  EXPECT_FALSE(body.at("task").at("nextRunAt").is_null());

  // The same ID in other letters replaces the task, and is still "created"; "/schedules/…" is the same route.
  http::Reply replaced = authed("POST", "/schedules/anything", {}, Task("T1", "echo", "Evening"));
  EXPECT_EQ(json(replaced).at("message"), "Scheduled task created.");
  http::Reply list = authed("HEAD", "/schedules/");
  auto all = json(list);
  EXPECT_EQ(keys(list), (std::vector<std::string>{"success", "count", "schedules"}));
  EXPECT_EQ(all.at("count").as_int64(), 1);
  EXPECT_EQ(all.at("schedules").as_array()[0].at("name"), "Evening");

  // The file holds what the list shows.
  auto file = boost::json::parse(quobex::testing::readAll(dir / "schedules.json"));
  ASSERT_EQ(file.as_array().size(), 1u);
  EXPECT_EQ(file.as_array()[0].at("commandID"), "echo");
}

TEST_F(ScheduleRoutes, MalformedBodiesAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/schedules", "[]", 400, "Invalid scheduled task JSON"},
      {"POST", "/schedules", "", 400, "Invalid scheduled task JSON"},
      {"POST", "/schedules", R"({"isEnabled":"yes"})", 400, "Invalid scheduled task JSON"},
      {"PUT", "/schedule/ghost", "{oops", 400, "Invalid scheduled task JSON"},  // before the existence test
      {"PATCH", "/schedules", "", 405, "Method Not Allowed"},
      {"PATCH", "/schedule/t1", "", 405, "Method Not Allowed"},
      {"PUT", "/schedule/t1/run", "", 405, "Method Not Allowed"},
      {"GET", "/schedule/", "", 400, "Invalid scheduled task ID"},
      {"GET", "/schedule/%20", "", 400, "Invalid scheduled task ID"},
  };
  for (const auto& c : cases) {
    http::Reply r = authed(c.method, c.target, {}, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    EXPECT_EQ(r.status, c.status);
    auto body = json(r);
    EXPECT_EQ(body.at("error"), c.error);
    EXPECT_EQ(body.at("success"), false);
    if (c.status == 400 && std::string_view(c.error) == "Invalid scheduled task JSON") {
      EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "message", "error"}));
      EXPECT_FALSE(body.at("message").as_string().empty());
    } else {
      EXPECT_EQ(keys(r), (std::vector<std::string>{"error", "success"}));
    }
  }
  EXPECT_TRUE(server->scheduleStore().List().empty());
}

TEST_F(ScheduleRoutes, OneTaskGetPutDelete) {
  ASSERT_EQ(authed("POST", "/schedules", {}, Task("t1", "hello")).status, 200);
  const std::string createdAt = json::encode(*server->scheduleStore().Get("t1")->createdAt);

  http::Reply got = authed("GET", "/schedule/T1/");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(keys(got), (std::vector<std::string>{"success", "task"}));

  // A second segment other than exactly "run" is ignored: this is a GET of the task, not a run.
  http::Reply notRun = authed("GET", "/schedule/t1/RUN");
  EXPECT_EQ(keys(notRun), (std::vector<std::string>{"success", "task"}));
  EXPECT_TRUE(json(notRun).at("task").at("lastRunAt").is_null());

  EXPECT_EQ(authed("PUT", "/schedule/ghost", {}, Task("t1", "hello")).body, kMissingTask);
  EXPECT_EQ(authed("GET", "/schedule/ghost").body, kMissingTask);

  // The body replaces the task as a whole under the path's ID; its creation time survives.
  http::Reply put = authed("PUT", "/schedule/t1", {}, Task("other-id", "echo", "Renamed"));
  ASSERT_EQ(put.status, 200);
  auto task = json(put).at("task");
  EXPECT_EQ(json(put).at("message"), "Scheduled task updated.");
  EXPECT_EQ(task.at("id"), "t1");
  EXPECT_EQ(task.at("name"), "Renamed");
  EXPECT_EQ(task.at("commandName"), "Echo");
  EXPECT_EQ(json::encode(task.at("createdAt")), createdAt);
  EXPECT_FALSE(server->scheduleStore().Get("other-id"));

  EXPECT_EQ(authed("DELETE", "/schedule/T1").body,
            R"({"id":"T1","message":"Scheduled task deleted.","success":true})"
            "\n");
  EXPECT_EQ(authed("DELETE", "/schedule/T1").body, kMissingTask);
  EXPECT_EQ(authed("DELETE", "/schedule/T1").status, 404);
}

TEST_F(ScheduleRoutes, RunNow) {
  ASSERT_EQ(authed("POST", "/schedules", {}, Task("ok", "hello")).status, 200);
  ASSERT_EQ(authed("POST", "/schedules", {}, Task("lost", "no-such-command")).status, 200);
  ASSERT_EQ(authed("POST", "/schedules", {}, Task("term", "TERM")).status, 200);

  http::Reply ok = authed("POST", "/schedule/ok/run");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(keys(ok), (std::vector<std::string>{"success", "task", "executionState", "output", "errorCode",
                                                "message"}));
  auto body = json(ok);
  EXPECT_EQ(body.at("success"), true);
  EXPECT_EQ(body.at("executionState"), "completed");
  EXPECT_EQ(body.at("output"), "hello");
  EXPECT_EQ(body.at("errorCode"), "none");
  EXPECT_EQ(body.at("message"), "Scheduled task run requested.");
  EXPECT_EQ(body.at("task").at("lastOutcome"), "Success");

  http::Reply lost = authed("GET", "/schedule/lost/run/extra");
  ASSERT_EQ(lost.status, 200);
  body = json(lost);
  EXPECT_EQ(body.at("success"), false);
  EXPECT_EQ(body.at("output"), "Command not found");
  EXPECT_EQ(body.at("errorCode"), "unknown");
  EXPECT_EQ(body.at("message"), "Command not found");
  EXPECT_FALSE(body.contains("executionState"));
  EXPECT_EQ(body.at("task").at("lastOutcome"), "Fail");

  EXPECT_EQ(authed("POST", "/schedule/ghost/run").body,
            R"({"success":false,"message":"Scheduled task not found","error":"Scheduled task not found"})"
            "\n");

  // A task whose command runs in a terminal is refused for a phone without the capability.
  http::Reply term = authed("POST", "/schedule/term/run");
  EXPECT_EQ(term.status, 426);
  EXPECT_EQ(json(term).at("errorCode"), "terminal_client_update_required");

  std::lock_guard lock(completionsMu);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[0].RunSource, "run_now");
  EXPECT_EQ(completions[0].Task.id, "ok");
  EXPECT_FALSE(completions[1].Command);
  // Schedule runs are not counted as requests.
  EXPECT_EQ(json(authed("GET", "/status")).at("totalRequests").as_int64(), 0);
}

TEST_F(ScheduleRoutes, TaskLaunchedInATerminal) {
  ASSERT_TRUE(config::Update(dir / "config.json", [](config::Config& c) -> Result<config::Change> {
    for (auto& cmd : c.commands)
      if (cmd.id == "term") cmd.isEnabled = true;
    return config::Change::Save;
  }));
  ASSERT_EQ(authed("POST", "/schedules", {}, Task("term", "term")).status, 200);
  http::Reply r = authed("POST", "/schedule/term/run", {{"X-Quobex-Capabilities", "terminal-execution-v1"}});
  ASSERT_EQ(r.status, 200);
  auto body = json(r);
  EXPECT_EQ(body.at("executionState"), "launched");
  EXPECT_EQ(body.at("message"), "Scheduled task launched in Terminal.");
  EXPECT_EQ(body.at("task").at("lastOutcome"), "Launched");
}

TEST_F(ScheduleRoutes, UnsavableTaskIsAnsweredWith500) {
  // The schedule file's place taken by a folder: nothing can be read or written there.
  std::filesystem::create_directory(dir / "schedules.json");
  http::Reply r = authed("POST", "/schedules", {}, Task("t9", "hello"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "message", "error"}));
  EXPECT_EQ(json(r).at("error"), "Could not save scheduled task");
  // What was refused is not served either.
  EXPECT_EQ(authed("GET", "/schedule/t9").status, 404);
  EXPECT_EQ(json(authed("GET", "/schedules")).at("count").as_int64(), 0);
}

TEST_F(ScheduleRoutes, TimesPastYear9999AreRefused) {
  ASSERT_EQ(authed("POST", "/schedules", {}, Task("t1", "hello")).status, 200);
  auto withTime = [](std::string key, std::string time) {
    return R"({"id":"t2","commandID":"hello","scheduleType":"once",")" + key + R"(":")" + time + R"("})";
  };
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    const char* field;
  } cases[] = {
      {"POST", "/schedules", withTime("runAt", "0000-06-01T00:00:00Z"), "runAt"},
      {"POST", "/schedules", withTime("createdAt", "9999-12-31T23:59:59-00:01"), "createdAt"},
      {"PUT", "/schedule/t1", withTime("lastRunAt", "9999-12-31T23:59:59.5Z"), "lastRunAt"},
      {"POST", "/schedule/t1", withTime("runAt", "9999-12-31T23:30:00-01:00"), "runAt"},
      {"PUT", "/schedule/ghost", withTime("runAt", "0001-01-01T00:00:00+01:00"),
       "runAt"},  // before the existence test
  };
  const std::string before = quobex::testing::readAll(dir / "schedules.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    http::Reply r = authed(c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"success":false,"message":")" + std::string(c.field) +
                          R"( must be between 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z",)"
                          R"("error":"Invalid scheduled task"})"
                          "\n");
  }
  EXPECT_EQ(quobex::testing::readAll(dir / "schedules.json"), before);

  // A task created in the last minute of year 9999 (far ahead of the clock) keeps that time and
  // counts from now, and later changes and the deletion still work on the file.
  const int64_t sent = Time::now().unixSeconds();
  http::Reply last = authed("POST", "/schedules", {},
                            R"({"id":"last","commandID":"hello","isEnabled":true,"scheduleType":"interval",)"
                            R"("intervalMinutes":1,"createdAt":"9999-12-31T23:59:00Z"})");
  const int64_t answered = Time::now().unixSeconds();
  ASSERT_EQ(last.status, 200) << last.body;
  const auto stored = json(last).at("task");
  EXPECT_EQ(stored.at("createdAt"), "9999-12-31T23:59:00Z");
  const auto& next = stored.at("nextRunAt");
  ASSERT_TRUE(next.is_string()) << last.body;
  const int64_t nextRun = schedules::parse(next.as_string()).unixSeconds();
  EXPECT_GE(nextRun, sent + 60);
  EXPECT_LE(nextRun, answered + 60);
  EXPECT_EQ(json(authed("GET", "/schedules")).at("count").as_int64(), 2);
  EXPECT_EQ(authed("PUT", "/schedule/t1", {}, Task("t1", "echo")).status, 200);
  EXPECT_EQ(authed("DELETE", "/schedule/last").status, 200);
  EXPECT_EQ(json(authed("GET", "/schedules")).at("count").as_int64(), 1);
}

// User CPU time of the calling thread, which the handler runs on: what the request's own code costs,
// however busy the machine is (the kernel's time, paging and flushing the file, is left out).
std::chrono::microseconds threadUserTime() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec) + std::chrono::microseconds(usage.ru_utime.tv_usec);
}

// The numbers in a task do not make its calendar slow: tasks at the ends of the integer range are
// each answered within 50 ms of CPU time, as an ordinary one is (stepping one day at a time through
// 2^31 minutes took seconds).
TEST_F(ScheduleRoutes, TasksWithExtremeNumbersAreAnsweredAtOnce) {
  quobex::testing::ScopedTZ tz(schedules::berlinTZ());
  const std::string kMin = std::to_string(std::numeric_limits<int>::min());
  const std::string kMax = std::to_string(std::numeric_limits<int>::max());
  const std::string head = R"({"commandID":"hello","isEnabled":true,)";
  const struct {
    std::string id, fields;
    bool due;
  } cases[] = {
      {"daily-min", R"("scheduleType":"daily","timeOfDayMinutes":)" + kMin, true},
      {"daily-max", R"("scheduleType":"daily","timeOfDayMinutes":)" + kMax, true},
      {"weekly-min", R"("scheduleType":"weekly","weekdays":[1,2,3,4,5,6,7],"timeOfDayMinutes":)" + kMin,
       false},
      {"weekly-max",
       R"("scheduleType":"weekly","weekdays":[)" + kMin + "," + kMax + R"(,2],"timeOfDayMinutes":)" + kMax,
       true},
      {"interval-min",
       R"("scheduleType":"interval","createdAt":"0001-01-01T00:00:00Z","intervalMinutes":)" + kMin, true},
      {"interval-max",
       R"("scheduleType":"interval","lastRunAt":"0001-01-01T00:00:00Z","intervalMinutes":)" + kMax, true},
  };
  // The first request's own start-up costs (first reads, first write) are not the calendar's.
  ASSERT_EQ(authed("POST", "/schedules", {}, Task("ordinary", "hello")).status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string body = head + R"("id":")" + c.id + R"(",)" + c.fields + "}";
    const auto before = threadUserTime();
    http::Reply r = authed("POST", "/schedules", {}, body);
    const auto spent = threadUserTime() - before;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_LT(spent, 50ms) << spent.count() << " us";
    EXPECT_EQ(json(r).at("task").at("nextRunAt").is_null(), !c.due) << r.body;
  }
}

TEST_F(ScheduleRoutes, FailedDeletionIsAnsweredWith500AndTheTaskStays) {
  ASSERT_EQ(authed("POST", "/schedules", {}, Task("t1", "hello")).status, 200);
  const std::filesystem::path file = dir / "schedules.json";
  const std::string saved = quobex::testing::readAll(file);

  // A folder in the file's place: the deletion can neither read nor write the file.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  http::Reply r = authed("DELETE", "/schedule/t1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "message", "error"}));
  EXPECT_EQ(json(r).at("error"), "Could not save scheduled task");
  EXPECT_NE(json(r).at("message").as_string().find(file.string()), std::string::npos) << r.body;

  auto list = json(authed("GET", "/schedules"));
  ASSERT_EQ(list.at("count").as_int64(), 1);
  EXPECT_EQ(list.at("schedules").as_array()[0].at("id"), "t1");
  EXPECT_EQ(authed("GET", "/schedule/t1").status, 200);

  // With the file back, the task is there for a fresh store (as after a restart), and a deletion
  // now goes through.
  std::filesystem::remove(file);
  quobex::testing::writeAll(file, saved);
  auto fresh = schedules::NewStore(file);
  ASSERT_TRUE(fresh->Load().has_value());
  EXPECT_TRUE(fresh->Get("t1"));
  EXPECT_EQ(authed("DELETE", "/schedule/t1").status, 200);
  EXPECT_EQ(quobex::testing::readAll(file), "[]");
}

}  // namespace
}  // namespace quobex::api::testing
