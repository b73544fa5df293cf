// A scheduled task and TimePtr, the optional moment every task time is kept in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace quobex::models {

// An optional point in time. Written as null or an RFC 3339 text in the offset it carries; read from
// null, "", an RFC 3339 text, or a number of seconds since 2001-01-01T00:00:00Z (held in the local
// zone).
class TimePtr {
 public:
  TimePtr() = default;
  TimePtr(std::nullopt_t) {}
  TimePtr(Time t) : value_(t) {}

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Time& operator*() const { return *value_; }
  const Time* operator->() const { return &*value_; }
  void reset() { value_.reset(); }

  friend bool operator==(const TimePtr&, const TimePtr&) = default;

 private:
  std::optional<Time> value_;
};

void jsonWrite(json::Writer& w, const TimePtr& t);
Result<> jsonRead(const boost::json::value& j, TimePtr& t, json::ReadContext& ctx);
// TimePtr's reading rules applied to one JSON text.
Result<TimePtr> parseTimePtr(std::string_view json_text);

inline constexpr std::string_view kOutcomeSuccess = "Success";
inline constexpr std::string_view kOutcomeFail = "Fail";
inline constexpr std::string_view kOutcomeLaunched = "Launched";

struct ScheduledTask {
  std::string id;
  std::string hostID;
  std::string name;
  std::string commandID;
  std::string commandName;
  std::string parameters;
  bool isEnabled = false;
  std::string scheduleType;  // "once", "daily", "weekly" or "interval"
  std::string scheduleDescription;
  TimePtr runAt;
  std::optional<int> timeOfDayMinutes;
  std::optional<std::vector<int>> weekdays;  // 1 = Sunday … 7 = Saturday; null when there is no list
  std::optional<int> intervalMinutes;
  bool notifyOnRun = false;
  bool notifyOnIOSRun = false;
  TimePtr lastRunAt;
  std::string lastOutcome;
  std::string lastOutput;
  TimePtr nextRunAt;
  TimePtr createdAt;
  TimePtr updatedAt;

  // A copy of the record. (Values here are owned, so the copy shares nothing with its source.)
  ScheduledTask Clone() const { return *this; }
};

// Refuses a task that holds a time outside the range a stored time keeps to (Time::inStoredRange),
// naming the first such field: "runAt must be between 0001-01-01T00:00:00Z and
// 9999-12-31T23:59:59Z". Every save of a task goes through this.
Result<> validateTimes(const ScheduledTask& task);

constexpr auto jsonFields(std::type_identity<ScheduledTask>) {
  using json::Emit;
  using json::field;
  using T = ScheduledTask;
  return std::tuple{
      field("id", &T::id),
      field("hostID", &T::hostID, Emit::NotEmpty),
      field("name", &T::name),
      field("commandID", &T::commandID),
      field("commandName", &T::commandName, Emit::NotEmpty),
      field("parameters", &T::parameters, Emit::NotEmpty),
      field("isEnabled", &T::isEnabled),
      field("scheduleType", &T::scheduleType),
      field("scheduleDescription", &T::scheduleDescription, Emit::NotEmpty),
      field("runAt", &T::runAt),
      field("timeOfDayMinutes", &T::timeOfDayMinutes),
      field("weekdays", &T::weekdays),
      field("intervalMinutes", &T::intervalMinutes),
      field("notifyOnRun", &T::notifyOnRun),
      field("notifyOnIOSRun", &T::notifyOnIOSRun),
      field("lastRunAt", &T::lastRunAt),
      field("lastOutcome", &T::lastOutcome, Emit::NotEmpty),
      field("lastOutput", &T::lastOutput, Emit::NotEmpty),
      field("nextRunAt", &T::nextRunAt),
      field("createdAt", &T::createdAt),
      field("updatedAt", &T::updatedAt),
  };
}

}  // namespace quobex::models
