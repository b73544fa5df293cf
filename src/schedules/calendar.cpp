#include "schedules/calendar.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"

namespace quobex::schedules {

namespace {

using models::ScheduledTask;
using models::TimePtr;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMinute = 60 * kNanosPerSecond;
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int intervalMinutes(const ScheduledTask& t) {
  return t.intervalMinutes && *t.intervalMinutes >= 1 ? *t.intervalMinutes : 1;
}

int timeOfDay(const ScheduledTask& t) { return t.timeOfDayMinutes.value_or(kDefaultTimeOfDayMinutes); }

// t plus a count of nanoseconds that may exceed the 64-bit duration range (long intervals, times
// far apart); the result keeps t's offset.
Time addWide(const Time& t, __int128 nanos) {
  const __int128 total = static_cast<__int128>(t.unixSeconds()) * kNanosPerSecond + t.nanos() + nanos;
  __int128 secs = total / kNanosPerSecond;
  __int128 rem = total % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  constexpr __int128 kMax = INT64_MAX / 2, kMin = INT64_MIN / 2;
  secs = std::clamp(secs, kMin, kMax);
  return Time::fromUnix(static_cast<int64_t>(secs), static_cast<int32_t>(rem)).withOffset(t.offset());
}

__int128 wideSince(const Time& later, const Time& earlier) {
  return (static_cast<__int128>(later.unixSeconds()) - earlier.unixSeconds()) * kNanosPerSecond +
         (later.nanos() - earlier.nanos());
}

// The local time m minutes after the local midnight of the given date (m may run past either end
// of the day; integer division toward zero, as the stored minutes are read).
Time atMinutes(const Civil& day, int dayOffset, int m) {
  return Time::localDate(day.year, day.month, day.day + dayOffset, m / 60, m % 60, 0);
}

constexpr int64_t kSecondsPerDay = 86400;
// Local offsets lie within -12 h and +14 h, so a jump of whole days that keeps two to spare never
// passes the first run after now, and leaves a few steps of one day.
constexpr int64_t kSpareDays = 2;
constexpr int kMaxDaySteps = 2 * kSpareDays + 2;

TimePtr nextDaily(const Time& now, const ScheduledTask& t) {
  const Civil today = now.toCivil();
  const int m = timeOfDay(t);
  const Time candidate = atMinutes(today, 0, m);
  if (candidate > now) return candidate;
  // The same wall-clock time a calendar day later, so a change of summer time does not shift it.
  int offset = 1;
  Time next = atMinutes(today, offset, m);
  if (next > now) return next;
  // A time of day far below zero lands days back: skip the whole days between at once, then step
  // the few left day by day, so a task is never due again right after its run whatever its minutes.
  const int64_t behindDays = (now.unixSeconds() - next.unixSeconds()) / kSecondsPerDay;
  offset += static_cast<int>(std::max<int64_t>(0, behindDays - kSpareDays));
  for (int step = 0; step <= kMaxDaySteps; ++step, ++offset) {
    next = atMinutes(today, offset, m);
    if (next > now) return next;
  }
  return {};  // only for a zone whose clock leaps by days
}

TimePtr nextWeekly(const Time& now, const ScheduledTask& t) {
  const Civil today = now.toCivil();
  const int todayNumber = today.weekday + 1;  // 1 = Sunday
  const int m = timeOfDay(t);
  const bool anyDay = !t.weekdays || t.weekdays->empty();
  for (int i = 0; i < 14; ++i) {
    const int number = (today.weekday + i) % 7 + 1;
    const bool listed = anyDay
                            ? number == todayNumber
                            : std::find(t.weekdays->begin(), t.weekdays->end(), number) != t.weekdays->end();
    if (!listed) continue;
    // Candidates grow with i, so the first one after now is the earliest.
    const Time candidate = atMinutes(today, i, m);
    if (candidate > now) return candidate;
  }
  return {};
}

TimePtr nextInterval(const Time& now, const ScheduledTask& t) {
  const __int128 step = static_cast<__int128>(intervalMinutes(t)) * kNanosPerMinute;
  Time base = t.lastRunAt ? *t.lastRunAt : t.createdAt ? *t.createdAt : now;
  // A base after now (the clock was set back, or a file carries a time ahead) counts from now, so
  // the task is not silenced until the clock catches up. The stored times stay as they are.
  if (base > now) base = now;
  Time next = addWide(base, step);
  if (next <= now) {
    // The first point of the grid base + k·step strictly after now: elapsed time, not wall time.
    const __int128 k = wideSince(now, base) / step + 1;
    next = addWide(base, k * step);
  }
  // A base shown in the local zone gives a result in the local zone, whose offset may differ
  // across a change of summer time; any other offset is kept.
  if (base.offset() == base.local().offset()) return next.local();
  return next;
}

void appendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string timeOfDayText(int m) {
  m = std::clamp(m, 0, 1439);
  std::string out;
  appendTwoDigits(out, m / 60);
  out.push_back(':');
  appendTwoDigits(out, m % 60);
  return out;
}

// "05 Mar 2025 14:30" in local time.
std::string onceText(const Time& at) { return formatLayout(at.local(), "%d %b %Y %H:%M"); }

// Word starts are found as a title-casing of identifiers does: letters, digits and '_' belong to
// a word, as does any non-ASCII character that is not white space.
bool isWordSeparator(char32_t c) {
  if (c < 0x80) {
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_');
  }
  return text::isSpace(c);
}

std::string titleWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool atStart = true;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decodeRune(s, i);
    if (!r.valid) {
      out.append(s.substr(i, r.size));  // kept as written
      atStart = false;
    } else {
      text::appendRune(out, atStart ? text::toUpperRune(r.code) : r.code);
      atStart = isWordSeparator(r.code);
    }
    i += r.size;
  }
  return out;
}

std::string weeklyText(const ScheduledTask& t) {
  const std::string at = t.timeOfDayMinutes ? timeOfDayText(*t.timeOfDayMinutes) : "a set time";
  if (!t.weekdays || t.weekdays->empty()) return "Weekly at " + at;
  std::string out;
  for (std::size_t i = 0; i < t.weekdays->size(); ++i) {
    if (i > 0) out += ", ";
    const int d = (*t.weekdays)[i];
    if (d >= 1 && d <= 7) {
      out += kWeekdayNames[d - 1];
    } else {
      out += std::to_string(d);
    }
  }
  return out + " at " + at;
}

std::string intervalText(int n) {
  if (n == 1) return "Every minute";
  if (n == 60) return "Every hour";
  if (n % 60 == 0) return "Every " + std::to_string(n / 60) + " hours";
  return "Every " + std::to_string(n) + " minutes";
}

}  // namespace

TimePtr NextRun(const Time& at, const ScheduledTask& task) {
  const Time now = at.local();
  const std::string type = text::toLower(task.scheduleType);
  TimePtr next;
  if (type == "once") {
    if (task.runAt && *task.runAt > now) next = task.runAt;
  } else if (type == "daily") {
    next = nextDaily(now, task);
  } else if (type == "weekly") {
    next = nextWeekly(now, task);
  } else if (type == "interval") {
    next = nextInterval(now, task);
  }
  // A run past year 9999 could not be stored; such a task does not fall due again.
  if (next && !next->inStoredRange()) return {};
  return next;
}

std::string Description(const ScheduledTask& task) {
  const std::string type = text::toLower(task.scheduleType);
  if (type == "once") return task.runAt ? "Once at " + onceText(*task.runAt) : "Once";
  if (type == "daily")
    return task.timeOfDayMinutes ? "Daily at " + timeOfDayText(*task.timeOfDayMinutes) : "Daily";
  if (type == "weekly") return weeklyText(task);
  if (type == "interval") return intervalText(intervalMinutes(task));
  return titleWords(task.scheduleType);
}

ScheduledTask Normalize(std::span<const models::Command> commands, const Time& now, ScheduledTask task) {
  task.id = text::trimmed(task.id);
  if (!task.weekdays) task.weekdays.emplace();
  if (task.scheduleType.empty()) task.scheduleType = "daily";
  if (!task.createdAt) task.createdAt = now;
  task.updatedAt = now;
  task.commandName.clear();
  for (const models::Command& c : commands) {
    if (text::equalFold(c.id, task.commandID)) {
      task.commandName = c.name;
      break;
    }
  }
  task.scheduleDescription = Description(task);
  task.nextRunAt = NextRun(now, task);
  return task;
}

}  // namespace quobex::schedules
