#include "cloud/snapshot.h"

#include <gtest/gtest.h>

#include "appinfo/appinfo.h"
#include "cloud/manager.h"

namespace quobex::cloud {
namespace {

models::Command cmd(std::string id, std::string kind, bool enabled) {
  models::Command c;
  c.id = id;
  c.name = "Name " + id;
  c.kind = std::move(kind);
  c.isEnabled = enabled;
  return c;
}

TEST(SnapshotContent, EnabledCommandsSplitByExactSensorKind) {
  models::ScheduledTask t;
  t.id = "t1";
  const auto c =
      buildSnapshotContent({cmd("a", "command", true), cmd("b", "sensor", true), cmd("c", "sensor", false),
                            cmd("d", "Sensor", true), cmd("e", "command", false)},
                           {t}, Time::fromUnix(1'700'000'000, 5));
  ASSERT_EQ(c.plaintext.commands.size(), 2u);
  EXPECT_EQ(c.plaintext.commands[0].id, "a");
  EXPECT_EQ(c.plaintext.commands[1].id, "d");
  ASSERT_EQ(c.plaintext.sensors.size(), 1u);
  EXPECT_EQ(c.plaintext.sensors[0].id, "b");
  EXPECT_EQ(c.commandCount, 2);
  EXPECT_EQ(c.sensorCount, 1);
  EXPECT_EQ(c.scheduleCount, 1);
  EXPECT_EQ(c.plaintext.hostPlatform, appinfo::platform());
  EXPECT_EQ(c.plaintext.appVersion, appinfo::kVersion);
}

TEST(SnapshotContent, KeyOrderAndEmptyListsAsArrays) {
  auto c = buildSnapshotContent({}, {}, Time::fromUnix(1'700'000'000, 120'000'000));
  c.plaintext.snapshotVersion = 3;
  const std::string text = json::encode(c.plaintext);
  EXPECT_EQ(text,
            std::string(R"({"snapshotVersion":3,"generatedAt":"2023-11-14T22:13:20.12Z","hostPlatform":")") +
                std::string(appinfo::platform()) + R"(","appVersion":")" + std::string(appinfo::kVersion) +
                R"(","buildNumber":")" + std::string(appinfo::kBuildNumber) +
                R"(","commands":[],"sensors":[],"schedules":[]})");
}

TEST(ScheduleRunEvent, FailureNoticeTrimmedAndCutTo240CodePoints) {
  schedules::RunCompletion run;
  run.Task.id = "t1";
  run.Task.name = "Backup";
  run.Success = false;
  run.ExecutionState = "completed";
  std::string output = "  \n";
  for (int i = 0; i < 300; ++i) output += "é";  // two bytes each
  output += "  ";
  run.Output = output;
  run.RunSource = std::string(schedules::kRunSourceRunNow);
  const auto ev = scheduleRunEventFor(run, "ev-1");
  std::string expected;
  for (int i = 0; i < 240; ++i) expected += "é";
  EXPECT_EQ(ev.notificationMessage, expected);
  EXPECT_FALSE(ev.commandName.has_value());
  EXPECT_NE(json::encode(ev).find(R"("commandName":null)"), std::string::npos);
  EXPECT_EQ(ev.runSource, "run_now");

  run.Success = true;
  run.Command = cmd("a", "command", true);
  const auto ok = scheduleRunEventFor(run, "ev-2");
  EXPECT_EQ(ok.notificationMessage, "");
  EXPECT_EQ(ok.commandName, "Name a");
  EXPECT_EQ(json::encode(ok).find("notificationMessage"), std::string::npos);
}

TEST(ShouldClearAccountBinding, Table) {
  struct Case {
    std::string_view mode;
    bool known;
    std::string_view user, owner;
    bool stored, want;
  };
  const Case cases[] = {
      {"cloudflare", true, "user-b", "user-a", true, true},
      {"cloudflare", true, " user-a ", "user-a", true, false},
      {"cloudflare", true, "user-b", "", true, true},  // no recorded owner counts as another user
      {"cloudflare", true, "user-b", "user-a", false, false},
      {"cloudflare", false, "user-b", "user-a", true, false},
      {"cloudflare", true, "  ", "user-a", true, false},
      {"legacy", true, "user-b", "user-a", true, false},
      {"cloudflare", true, "User-A", "user-a", true, true},  // compared exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldClearAccountBinding(c.mode, c.known, c.user, c.owner, c.stored), c.want)
        << c.mode << " " << c.user << " " << c.owner;
  }
}

}  // namespace
}  // namespace quobex::cloud
