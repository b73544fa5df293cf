// What the host keeps on the relay for phones that cannot read its files: the sealed snapshot of
// its enabled commands, sensors and scheduled tasks, and the notice of a finished scheduled run.
// The relay Manager uploads the snapshot (one upload at a time, through an UploadBatch);
// the content is built here from the settings and the schedule file, without any relay lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/time_json.h"
#include "cloud/models.h"
#include "models/command.h"
#include "models/scheduled_task.h"
#include "schedules/runner.h"

namespace quobex::cloud {

struct SnapshotPlaintext {
  int64_t snapshotVersion = 0;
  Time generatedAt;
  std::string hostPlatform;
  std::string appVersion;
  std::string buildNumber;
  std::vector<models::Command> commands;
  std::vector<models::Command> sensors;
  std::vector<models::ScheduledTask> schedules;
};
constexpr auto jsonFields(std::type_identity<SnapshotPlaintext>) {
  using json::field;
  using R = SnapshotPlaintext;
  return std::tuple{field("snapshotVersion", &R::snapshotVersion),
                    field("generatedAt", &R::generatedAt),
                    field("hostPlatform", &R::hostPlatform),
                    field("appVersion", &R::appVersion),
                    field("buildNumber", &R::buildNumber),
                    field("commands", &R::commands),
                    field("sensors", &R::sensors),
                    field("schedules", &R::schedules)};
}

// The content without its version, and the lengths of its three lists.
struct SnapshotContent {
  SnapshotPlaintext plaintext;
  int64_t commandCount = 0;
  int64_t sensorCount = 0;
  int64_t scheduleCount = 0;
};

// Enabled commands in settings order: kind exactly "sensor" to sensors, any other to commands;
// every task in the given order. generatedAt is now in UTC.
SnapshotContent buildSnapshotContent(const std::vector<models::Command>& commands,
                                     std::vector<models::ScheduledTask> tasks, Time now);

// The content from "config.json" (its load error is given back) and "schedules.json" (a file that
// cannot be read or decoded gives no tasks).
Result<SnapshotContent> loadSnapshotContent(const std::filesystem::path& configPath,
                                            const std::filesystem::path& schedulesPath, Time now);

// Longest failure notice of a schedule-run event, in code points.
inline constexpr std::size_t kRunNoticeMaxRunes = 240;

// The schedule-run event of one finished run, with the given event ID: the failure notice is the
// output trimmed and cut to 240 code points; a success carries none.
ScheduleRunEventRequest scheduleRunEventFor(const schedules::RunCompletion& run, std::string eventId);

// The first n code points of s (s when shorter).
std::string firstRunes(std::string_view s, std::size_t n);

}  // namespace quobex::cloud
