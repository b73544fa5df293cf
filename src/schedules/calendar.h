// The calendar rules of scheduled tasks: when a task is next due, the readable description of its
// schedule, and the completion of the fields the store derives. Local time is the C library's
// (TZ); nothing here keeps state or touches a file.
#pragma once

#include <span>
#include <string>

#include "base/time.h"
#include "models/command.h"
#include "models/scheduled_task.h"

namespace quobex::schedules {

inline constexpr int kDefaultTimeOfDayMinutes = 540;  // 09:00

// The next moment the task falls due strictly after now, or nothing. Types are compared after
// lower-casing; an unknown type never falls due, and nothing falls due past
// 9999-12-31T23:59:59Z (or at a time its offset would show in year 10000).
models::TimePtr NextRun(const Time& now, const models::ScheduledTask& task);

// "Daily at 09:00", "Mon, Wed, Fri at 08:30", "Every 2 hours", "Once at 05 Mar 2025 14:30", ...
std::string Description(const models::ScheduledTask& task);

// The task with its derived fields filled in: trimmed ID, a weekday list, a type, creation and
// update times, the command's name, the description and the next run. Nothing is rejected.
models::ScheduledTask Normalize(std::span<const models::Command> commands, const Time& now,
                                models::ScheduledTask task);

}  // namespace quobex::schedules
