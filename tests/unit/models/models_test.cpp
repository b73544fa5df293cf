#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/test_support.h"
#include "models/command.h"
#include "models/device.h"
#include "models/scheduled_task.h"

namespace quobex::models {
namespace {

std::string writeTimePtr(const TimePtr& t) { return json::encode(t); }

TEST(TimePtr, ReadAndWriteTable) {
  testing::ScopedTZ tz("Europe/Berlin");
  struct Case {
    const char* in;
    const char* out;  // nullptr: the read fails
  };
  const Case cases[] = {
      {"null", "null"},
      {"  null  ", "null"},
      {"\"\"", "null"},
      {"", "null"},
      {"0", "\"2001-01-01T01:00:00+01:00\""},
      {"-1.5", "\"2001-01-01T00:59:58.5+01:00\""},
      {"86400.25", "\"2001-01-02T01:00:00.25+01:00\""},
      {"\"2024-05-01T08:00:00.500Z\"", "\"2024-05-01T08:00:00.5Z\""},
      {"\"2024-05-01T08:00:00.000+02:00\"", "\"2024-05-01T08:00:00+02:00\""},
      {"\"2024-05-01T08:00:00.123456789-07:30\"", "\"2024-05-01T08:00:00.123456789-07:30\""},
      {"\"2024-05-01T08:00:00Z\"", "\"2024-05-01T08:00:00Z\""},
      {"NULL", nullptr},
      {"\"tomorrow\"", nullptr},
      {"\"2024-05-01t08:00:00Z\"", nullptr},
      {"\"2024-05-01T08:00:00z\"", nullptr},
      {"\"2024-05-01T08:00Z\"", nullptr},
      {"\"2024-05-01T08:00:00.1234567890Z\"", nullptr},
      {"true", nullptr},
      {"{}", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parseTimePtr(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in << ": " << t.error().message;
    EXPECT_EQ(writeTimePtr(*t), c.out) << c.in;
  }
}

TEST(TimePtr, ABadTimeFailsTheWholeTask) {
  auto task = json::decode<ScheduledTask>(R"({"id":"t","runAt":"soon"})");
  ASSERT_FALSE(task);
  EXPECT_NE(task.error().message.find("parsing time"), std::string::npos) << task.error().message;
}

TEST(ScheduledTask, TimesOutsideYearsOneTo9999AreRefused) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"runAt":"9999-12-31T23:59:59Z","createdAt":"0001-01-01T00:00:00Z"})", nullptr},
      {R"({"createdAt":"9999-12-31T23:59:00Z","scheduleType":"interval"})", nullptr},
      {R"({"runAt":"9999-12-31T23:59:59.5Z"})", "runAt"},
      {R"({"runAt":"0000-06-01T00:00:00Z"})", "runAt"},
      {R"({"lastRunAt":"9999-12-31T23:30:00-01:00"})", "lastRunAt"},
      {R"({"nextRunAt":"0001-01-01T00:30:00+01:00"})", "nextRunAt"},
      {R"({"createdAt":"9999-12-31T23:59:59-00:01"})", "createdAt"},
      {R"({"updatedAt":"0000-12-31T23:59:59Z"})", "updatedAt"},
      // The first field in the record's order is named.
      {R"({"createdAt":"0000-01-01T00:00:00Z","runAt":"0000-01-01T00:00:00Z"})", "runAt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto task = json::decode<ScheduledTask>(c.json);
    ASSERT_TRUE(task) << task.error().message;
    auto valid = validateTimes(*task);
    if (!c.error) {
      EXPECT_TRUE(valid) << valid.error().message;
      continue;
    }
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message,
              std::string(c.error) + " must be between 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z");
  }
  // A time the text form cannot even hold: a five-digit year.
  ScheduledTask far{.createdAt = Time::latest().add(std::chrono::minutes(1))};
  EXPECT_FALSE(validateTimes(far));
  EXPECT_TRUE(validateTimes(ScheduledTask{}));
}

TEST(ScheduledTask, WrittenFormKeepsKeyOrderAndNullRules) {
  ScheduledTask t;
  t.id = "t1";
  t.name = "Nightly";
  t.commandID = "c1";
  t.isEnabled = true;
  t.scheduleType = "daily";
  t.timeOfDayMinutes = 540;
  t.createdAt = Time::fromUnix(1714550400);
  EXPECT_EQ(json::encode(t),
            R"({"id":"t1","name":"Nightly","commandID":"c1","isEnabled":true,"scheduleType":"daily",)"
            R"("runAt":null,"timeOfDayMinutes":540,"weekdays":null,"intervalMinutes":null,)"
            R"("notifyOnRun":false,"notifyOnIOSRun":false,"lastRunAt":null,"nextRunAt":null,)"
            R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":null})");

  t.hostID = "h";
  t.weekdays = std::vector<int>{};
  t.lastOutcome = "Success";
  auto back = json::decode<ScheduledTask>(json::encode(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::encode(*back), json::encode(t));
  EXPECT_NE(json::encode(t).find(R"("weekdays":[])"), std::string::npos);
}

TEST(Command, WrittenFormOmitsAbsentRunData) {
  Command c;
  c.id = "1";
  c.name = "n";
  c.command = "echo";
  c.kind = "command";
  c.isEnabled = true;
  c.executionMode = "background";
  c.terminalCompletionBehavior = "leaveOpen";
  EXPECT_EQ(json::encode(c),
            R"({"id":"1","name":"n","command":"echo","voice":"","kind":"command","allowParameters":false,)"
            R"("requiresConfirmation":false,"isEnabled":true,"executionMode":"background",)"
            R"("terminalCompletionBehavior":"leaveOpen"})");
  c.lastRun = "7 Mar 2025 at 14:05:09";
  c.lastResponse = "";
  c.numRuns = 2;
  EXPECT_EQ(json::encode(c).substr(json::encode(c).find("\"lastRun\"")),
            R"("lastRun":"7 Mar 2025 at 14:05:09","lastResponse":"","numRuns":2})");
}

TEST(Command, ExecutionNormalisation) {
  struct Case {
    const char* kind;
    const char* mode;
    const char* behavior;
    const char* wantMode;
    const char* wantBehavior;
  };
  const Case cases[] = {
      {"sensor", "terminal", "close", "background", "leaveOpen"},
      {"command", "Terminal", "close", "background", "close"},
      {"command", "terminal", "Close", "terminal", "leaveOpen"},
      {"command", "", "", "background", "leaveOpen"},
      {"Sensor", "terminal", "close", "terminal", "close"},  // kind compares exactly
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.kind = c.kind;
    cmd.executionMode = c.mode;
    cmd.terminalCompletionBehavior = c.behavior;
    NormalizeCommandExecution(cmd);
    EXPECT_EQ(cmd.executionMode, c.wantMode) << c.kind << "/" << c.mode;
    EXPECT_EQ(cmd.terminalCompletionBehavior, c.wantBehavior) << c.kind << "/" << c.behavior;
  }
}

TEST(Capabilities, TerminalExecution) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(SupportsTerminalExecution(V{"x", "  Terminal-Execution-V1\t"}));
  EXPECT_TRUE(SupportsTerminalExecution(V{"TERMINAL-EXECUTION-V1"}));
  EXPECT_FALSE(SupportsTerminalExecution(V{}));
  EXPECT_FALSE(SupportsTerminalExecution(V{"terminal-execution-v2"}));
  EXPECT_FALSE(SupportsTerminalExecution(V{"terminal-execution-v1x", "xterminal-execution-v1"}));
}

TEST(TrustedDevice, TimesAndOptionalKeyName) {
  TrustedDevice d;
  d.deviceID = "abc";
  d.status = "pending";
  std::string out = json::encode(d);
  EXPECT_NE(out.find(R"("firstSeen":"0001-01-01T00:00:00Z")"), std::string::npos) << out;
  EXPECT_EQ(out.find("apiKeyName"), std::string::npos);
  auto back = json::decode<TrustedDevice>(
      R"({"deviceID":"abc","firstSeen":null,"lastSeen":"2024-05-01T10:00:00+02:00"})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->firstSeen.isZero());
  EXPECT_EQ(back->lastSeen, Time::fromUnix(1714550400));
  EXPECT_FALSE(json::decode<TrustedDevice>(R"({"lastSeen":12})"));
}

}  // namespace
}  // namespace quobex::models
