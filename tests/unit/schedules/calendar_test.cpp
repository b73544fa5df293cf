/*
 * Checks how the next run of a task is worked out, how its schedule is put into words and how a
 * task is normalised before it is stored. Most tests are tables: each row gives a task and the
 * expected text, and a loop at the end calls NextRun or Description and compares. Now is passed in
 * rather than read from the clock, so the results depend on the row and the time zone alone. The
 * fixture sets Berlin time, which the expected offsets rely on; the one test outside it sets its
 * own zones.
 */
#include "schedules/calendar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "base/json.h"
#include "fakes/test_support.h"
#include "fakes/schedule_times.h"

namespace quobex::schedules {
namespace {

using models::ScheduledTask;
using testing::ScopedTZ;

// Turns a missing result into "null" so that one text comparison covers both outcomes. The text
// carries the offset too, so the right instant in the wrong offset fails. Fractions lose their
// trailing zeros: a creation at 10:00:00.250 gives a run at 10:05:00.25.
std::string timeText(const models::TimePtr& t) { return t ? formatRFC3339Nano(*t) : "null"; }

// Daily and weekly tasks are worked out in local time, so a table with expected offsets of +01:00
// and +02:00 needs this fixture rather than a plain TEST.
class CalendarTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test and constructs it before the test body, so
  // the zone is already set when the tables call parse.
  ScopedTZ tz_{berlinTZ()};
};

// 2025-03-07 is a Friday. In Berlin summer time starts on 2025-03-30 (02:00 → 03:00) and ends on
// 2025-10-26 (03:00 → 02:00).
TEST_F(CalendarTest, NextRunTable) {
  // Weekdays count from 1 for Sunday to 7 for Saturday, so {2, 6} is Monday and Friday. Minutes
  // count from midnight and may leave the day: 1500 on 7 March is 01:00 on 8 March. With -90 at
  // 23:00 on 7 March, that day's run was 22:30 on the 6th and the next day's 22:30 on the 7th;
  // both have passed, so the answer is 22:30 on the 8th.
  struct Case {
    const char* name;
    // Designated initialisers must follow the order in which ScheduledTask declares its fields, so
    // a new row keeps the order of the rows here. A field left out stays absent, which is a case
    // of its own: no time of day means 09:00, and no interval means one minute.
    ScheduledTask task;
    // The offset written here does not decide the offset of a daily or weekly result: 07:30Z is
    // 08:30 in Berlin, so a task at 540 minutes still runs that day, at 09:00+01:00.
    const char* now;
    // An interval result keeps the offset of the time it counts from. Created at 10:00+05:30,
    // which is 04:30Z, an hourly task seen at 09:00Z next runs at 09:30Z, written 15:00+05:30.
    const char* want;  // RFC 3339 text of the result, or "null"
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"daily without a time, before 09:00", {.scheduleType = "daily"}, "2025-03-07T08:00:00+01:00",
       "2025-03-07T09:00:00+01:00"},
      {"daily without a time, after 09:00", {.scheduleType = "daily"}, "2025-03-07T10:00:00+01:00",
       "2025-03-08T09:00:00+01:00"},
      {"daily exactly at its time runs tomorrow", {.scheduleType = "daily", .timeOfDayMinutes = 420},
       "2025-03-07T07:00:00+01:00", "2025-03-08T07:00:00+01:00"},
      {"daily type in other letter case", {.scheduleType = "DaiLy", .timeOfDayMinutes = 600},
       "2025-03-07T08:00:00+01:00", "2025-03-07T10:00:00+01:00"},
      {"daily minutes past midnight are not clamped", {.scheduleType = "daily", .timeOfDayMinutes = 1500},
       "2025-03-07T10:00:00+01:00", "2025-03-08T01:00:00+01:00"},
      {"daily negative minutes fall on the day before", {.scheduleType = "daily", .timeOfDayMinutes = -60},
       "2025-03-07T10:00:00+01:00", "2025-03-07T23:00:00+01:00"},
      {"daily negative minutes late in the day are never behind now", {.scheduleType = "daily", .timeOfDayMinutes = -90},
       "2025-03-07T23:00:00+01:00", "2025-03-08T22:30:00+01:00"},
      {"daily far negative minutes still land after now", {.scheduleType = "daily", .timeOfDayMinutes = -1440 * 40 + 60},
       "2025-03-07T10:00:00+01:00", "2025-03-08T01:00:00+01:00"},
      {"daily now given in UTC is read in local time", {.scheduleType = "daily", .timeOfDayMinutes = 540},
       "2025-03-07T07:30:00Z", "2025-03-07T09:00:00+01:00"},
      {"weekly Mon+Fri, Friday after the time", {.scheduleType = "weekly", .timeOfDayMinutes = 510, .weekdays = std::vector{2, 6}},
       "2025-03-07T09:00:00+01:00", "2025-03-10T08:30:00+01:00"},
      {"weekly Mon+Fri, Friday before the time", {.scheduleType = "weekly", .timeOfDayMinutes = 510, .weekdays = std::vector{2, 6}},
       "2025-03-07T08:00:00+01:00", "2025-03-07T08:30:00+01:00"},
      {"weekly list order does not matter", {.scheduleType = "weekly", .timeOfDayMinutes = 510, .weekdays = std::vector{6, 2}},
       "2025-03-07T09:00:00+01:00", "2025-03-10T08:30:00+01:00"},
      {"weekly empty list means today's weekday", {.scheduleType = "weekly", .weekdays = std::vector<int>{}},
       "2025-03-07T10:00:00+01:00", "2025-03-14T09:00:00+01:00"},
      {"weekly no list, before the time", {.scheduleType = "weekly"}, "2025-03-07T08:00:00+01:00",
       "2025-03-07T09:00:00+01:00"},
      {"weekly Saturday wraps to the next week", {.scheduleType = "weekly", .timeOfDayMinutes = 0, .weekdays = std::vector{7}},
       "2025-03-08T00:00:00+01:00", "2025-03-15T00:00:00+01:00"},
      {"weekly only numbers outside 1..7", {.scheduleType = "weekly", .weekdays = std::vector{8, 0}},
       "2025-03-07T08:00:00+01:00", "null"},
      {"interval never run: grid from creation", {.scheduleType = "interval", .intervalMinutes = 15, .createdAt = parse("2025-03-07T10:00:00+01:00")},
       "2025-03-07T10:50:00+01:00", "2025-03-07T11:00:00+01:00"},
      {"interval from the end of the last run", {.scheduleType = "interval", .intervalMinutes = 15, .lastRunAt = parse("2025-03-07T11:00:20+01:00"), .createdAt = parse("2025-03-07T10:00:00+01:00")},
       "2025-03-07T11:00:20+01:00", "2025-03-07T11:15:20+01:00"},
      {"interval on a grid point is strictly after", {.scheduleType = "interval", .intervalMinutes = 15, .createdAt = parse("2025-03-07T10:00:00+01:00")},
       "2025-03-07T11:00:00+01:00", "2025-03-07T11:15:00+01:00"},
      {"interval 0 means every minute", {.scheduleType = "interval", .intervalMinutes = 0, .createdAt = parse("2025-03-07T10:00:00+01:00")},
       "2025-03-07T10:00:30+01:00", "2025-03-07T10:01:00+01:00"},
      {"interval absent means every minute", {.scheduleType = "interval", .createdAt = parse("2025-03-07T10:00:00.250+01:00")},
       "2025-03-07T10:05:00+01:00", "2025-03-07T10:05:00.25+01:00"},
      {"interval with no times starts from now", {.scheduleType = "interval", .intervalMinutes = 90},
       "2025-03-07T10:00:00+01:00", "2025-03-07T11:30:00+01:00"},
      {"interval keeps a foreign offset", {.scheduleType = "interval", .intervalMinutes = 60, .createdAt = parse("2025-03-07T10:00:00+05:30")},
       "2025-03-07T10:00:00+01:00", "2025-03-07T15:00:00+05:30"},
      {"interval of years from year 1 does not overflow", {.scheduleType = "interval", .intervalMinutes = 2000000000, .createdAt = parse("0001-01-01T00:00:00Z")},
       "2025-03-07T10:00:00+01:00", "3803-08-26T21:20:00Z"},
      {"once in the future", {.scheduleType = "once", .runAt = parse("2025-03-07T12:00:00Z")}, "2025-03-07T10:00:00+01:00",
       "2025-03-07T12:00:00Z"},
      {"once passed", {.scheduleType = "once", .runAt = parse("2025-03-07T08:00:00Z")}, "2025-03-07T10:00:00+01:00", "null"},
      {"once exactly now", {.scheduleType = "once", .runAt = parse("2025-03-07T10:00:00+01:00")}, "2025-03-07T10:00:00+01:00", "null"},
      {"once without a moment", {.scheduleType = "once"}, "2025-03-07T10:00:00+01:00", "null"},
      {"unknown type", {.scheduleType = "monthly", .timeOfDayMinutes = 540}, "2025-03-07T08:00:00+01:00", "null"},
      {"empty type (not normalised)", {.timeOfDayMinutes = 540}, "2025-03-07T08:00:00+01:00", "null"},

      // Days on which the clock changes.
      {"daily over the spring change keeps the wall time", {.scheduleType = "daily", .timeOfDayMinutes = 540},
       "2025-03-29T10:00:00+01:00", "2025-03-30T09:00:00+02:00"},
      {"daily over the autumn change keeps the wall time", {.scheduleType = "daily", .timeOfDayMinutes = 540},
       "2025-10-25T10:00:00+02:00", "2025-10-26T09:00:00+01:00"},
      {"daily in the skipped hour, after it: the next day at the same wall time", {.scheduleType = "daily", .timeOfDayMinutes = 150},
       "2025-03-30T04:00:00+02:00", "2025-03-31T02:30:00+02:00"},
      {"weekly Monday over the spring change", {.scheduleType = "weekly", .timeOfDayMinutes = 540, .weekdays = std::vector{2}},
       "2025-03-28T10:00:00+01:00", "2025-03-31T09:00:00+02:00"},
      {"weekly Sunday of the autumn change, after the repeated hour", {.scheduleType = "weekly", .timeOfDayMinutes = 240, .weekdays = std::vector{1}},
       "2025-10-26T00:00:00+02:00", "2025-10-26T04:00:00+01:00"},
      {"interval across the spring change counts elapsed time", {.scheduleType = "interval", .intervalMinutes = 60, .createdAt = parse("2025-03-30T01:30:00+01:00")},
       "2025-03-30T03:40:00+02:00", "2025-03-30T04:30:00+02:00"},
      {"interval across the autumn change counts elapsed time", {.scheduleType = "interval", .intervalMinutes = 60, .createdAt = parse("2025-10-26T01:30:00+02:00")},
       "2025-10-26T02:40:00+01:00", "2025-10-26T03:30:00+01:00"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The rows share one expectation, so without the trace a failure would not say which row it
    // came from.
    SCOPED_TRACE(c.name);
    // The result must lie strictly after now. For an interval of 15 minutes created at 10:00, now
    // at 10:50 is past three whole steps, so the fourth, 11:00, is next; at exactly 11:00 it is
    // 11:15. The row of 2,000,000,000 minutes spans 1.2e20 nanoseconds, more than a 64-bit count
    // can hold, so the sum cannot be done in such a count.
    EXPECT_EQ(timeText(NextRun(parse(c.now), c.task)), c.want);
  }
}

// After the clock was set back, or from a file carrying a time ahead of now, a task's last run or
// creation lies in the future. An interval task then counts from now instead of waiting for the
// clock to catch up; times in the past count as before. The other types never count from those
// times.
TEST_F(CalendarTest, TimesAheadOfTheClockCountFromNow) {
  const char* now = "2025-03-07T10:00:00+01:00";
  // Berlin is on summer time by 6 April, hence +02:00 here while now has +01:00.
  const Time monthAhead = parse("2025-04-06T10:00:00+02:00");
  // There is no field for now, since the rows share the one above; a row that needs another moment
  // belongs in NextRunTable.
  struct Case {
    const char* name;
    ScheduledTask task;
    // Counting from now also takes now's offset. A last run at 20:00+05:30 is 15:30 in Berlin and
    // so ahead of 10:00; the hourly task gets 11:00+01:00, not a time in +05:30.
    const char* want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"interval, last run a month ahead", {.scheduleType = "interval", .intervalMinutes = 1, .lastRunAt = monthAhead,
       .createdAt = parse("2025-03-01T00:00:00+01:00")}, "2025-03-07T10:01:00+01:00"},
      {"interval, never run, created a month ahead", {.scheduleType = "interval", .intervalMinutes = 15,
       .createdAt = monthAhead}, "2025-03-07T10:15:00+01:00"},
      {"interval, last run a second ahead", {.scheduleType = "interval", .intervalMinutes = 15,
       .lastRunAt = parse("2025-03-07T10:00:01+01:00")}, "2025-03-07T10:15:00+01:00"},
      {"interval, last run ahead in another offset", {.scheduleType = "interval", .intervalMinutes = 60,
       .lastRunAt = parse("2025-03-07T20:00:00+05:30")}, "2025-03-07T11:00:00+01:00"},
      {"interval, last run ahead wins over a past creation", {.scheduleType = "interval", .intervalMinutes = 15,
       .lastRunAt = monthAhead, .createdAt = parse("2025-03-07T09:00:00+01:00")}, "2025-03-07T10:15:00+01:00"},
      {"interval, last run now", {.scheduleType = "interval", .intervalMinutes = 15,
       .lastRunAt = parse(now)}, "2025-03-07T10:15:00+01:00"},
      {"interval, last run in the past is unchanged", {.scheduleType = "interval", .intervalMinutes = 15,
       .lastRunAt = parse("2025-03-07T09:58:20+01:00")}, "2025-03-07T10:13:20+01:00"},
      {"interval, created in the past keeps its grid", {.scheduleType = "interval", .intervalMinutes = 25,
       .createdAt = parse("2025-03-07T09:00:00+01:00")}, "2025-03-07T10:15:00+01:00"},
      {"daily, last run and creation ahead", {.scheduleType = "daily", .timeOfDayMinutes = 540,
       .lastRunAt = monthAhead, .createdAt = monthAhead}, "2025-03-08T09:00:00+01:00"},
      {"weekly, last run ahead", {.scheduleType = "weekly", .timeOfDayMinutes = 660, .weekdays = std::vector{6},
       .lastRunAt = monthAhead}, "2025-03-07T11:00:00+01:00"},
      {"once, last run ahead, moment to come", {.scheduleType = "once", .runAt = parse("2025-03-07T12:00:00+01:00"),
       .lastRunAt = monthAhead}, "2025-03-07T12:00:00+01:00"},
      {"once, created ahead, moment passed", {.scheduleType = "once", .runAt = parse("2025-03-07T08:00:00+01:00"),
       .createdAt = monthAhead}, "null"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row with 25 minutes tells the two ways of counting apart: the grid from 09:00 runs
    // 09:25, 09:50, 10:15, while counting from now would give 10:25.
    EXPECT_EQ(timeText(NextRun(parse(now), c.task)), c.want);
  }
}

// Nothing falls due past 9999-12-31T23:59:59Z, nor at a time that the local offset (+01:00 here in
// December) would write in year 10000: the file's reader takes four year digits only.
TEST_F(CalendarTest, NoNextRunPastYear9999) {
  // Two limits are checked, and a result must meet both. Daily at 1470 minutes on the last day is
  // 00:30+01:00 in year 10000, refused although it is still 23:30Z in 9999. The once task at
  // 23:30-01:00 is written in 9999 but is 00:30Z of year 10000, and is refused as well.
  struct Case {
    const char* name;
    ScheduledTask task;
    const char* now;
    // The year is judged in the offset the result is written in, not in Berlin's: 23:59:59Z is
    // accepted, though a Berlin clock would already show year 10000.
    const char* want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"once at the last second", {.scheduleType = "once", .runAt = parse("9999-12-31T23:59:59Z")},
       "9999-12-31T12:00:00Z", "9999-12-31T23:59:59Z"},
      {"once written in 9999 but later in UTC", {.scheduleType = "once", .runAt = parse("9999-12-31T23:30:00-01:00")},
       "9999-12-31T12:00:00Z", "null"},
      {"daily later on the last day", {.scheduleType = "daily", .timeOfDayMinutes = 1439},
       "9999-12-31T12:00:00+01:00", "9999-12-31T23:59:00+01:00"},
      {"daily after its time on the last day", {.scheduleType = "daily", .timeOfDayMinutes = 540},
       "9999-12-31T12:00:00+01:00", "null"},
      {"daily past midnight, in UTC still 9999", {.scheduleType = "daily", .timeOfDayMinutes = 1440 + 30},
       "9999-12-31T12:00:00+01:00", "null"},
      {"weekly later on the last day (a Friday)", {.scheduleType = "weekly", .timeOfDayMinutes = 1200, .weekdays = std::vector{6}},
       "9999-12-31T12:00:00+01:00", "9999-12-31T20:00:00+01:00"},
      {"weekly whose next day is in year 10000", {.scheduleType = "weekly", .timeOfDayMinutes = 540, .weekdays = std::vector{7}},
       "9999-12-31T12:00:00+01:00", "null"},
      {"weekly any day, after its time on the last day", {.scheduleType = "weekly", .timeOfDayMinutes = 540},
       "9999-12-31T12:00:00+01:00", "null"},
      {"interval landing on the last second", {.scheduleType = "interval", .intervalMinutes = 1, .createdAt = parse("9999-12-31T23:58:59Z")},
       "9999-12-31T23:59:00Z", "9999-12-31T23:59:59Z"},
      {"interval created in the last minute", {.scheduleType = "interval", .intervalMinutes = 1, .createdAt = parse("9999-12-31T23:59:00Z")},
       "9999-12-31T23:59:00Z", "null"},
      {"interval run in the last minute", {.scheduleType = "interval", .intervalMinutes = 2, .lastRunAt = parse("9999-12-31T23:59:00Z"), .createdAt = parse("2025-03-07T10:00:00+01:00")},
       "9999-12-31T23:59:30Z", "null"},
      {"interval written east of UTC in year 10000", {.scheduleType = "interval", .intervalMinutes = 61, .createdAt = parse("9999-12-31T23:00:00+01:00")},
       "9999-12-31T22:30:00Z", "null"},
      {"interval of thousands of years", {.scheduleType = "interval", .intervalMinutes = 2000000000, .createdAt = parse("7000-01-01T00:00:00Z")},
       "7000-01-01T00:00:00Z", "null"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A run exactly on the limit counts. One minute after 23:58:59Z is 23:59:59Z and is returned,
    // while one minute after 23:59:00Z is midnight and gives null.
    EXPECT_EQ(timeText(NextRun(parse(c.now), c.task)), c.want);
  }
}

// A wall time that the clock skips or repeats is resolved by the C library; either reading is
// accepted, but it must be that day's and strictly after now.
TEST_F(CalendarTest, NextRunAtSkippedOrRepeatedTime) {
  struct Case {
    const char* name;
    ScheduledTask task;
    const char* now;
    // Exactly two UTC texts are needed, as the check below reads both by index. They are 02:30
    // taken with either offset: at +02:00 it is 00:30Z, at +01:00 it is 01:30Z.
    std::vector<std::string> readings;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"02:30 does not exist on 30 Mar", {.scheduleType = "daily", .timeOfDayMinutes = 150}, "2025-03-30T00:00:00+01:00",
       {"2025-03-30T00:30:00Z", "2025-03-30T01:30:00Z"}},
      {"02:30 happens twice on 26 Oct", {.scheduleType = "weekly", .timeOfDayMinutes = 150, .weekdays = std::vector{1}},
       "2025-10-25T12:00:00+02:00", {"2025-10-26T00:30:00Z", "2025-10-26T01:30:00Z"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::TimePtr got = NextRun(parse(c.now), c.task);
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // on a missing one.
    ASSERT_TRUE(got);
    EXPECT_GT(*got, parse(c.now));
    // Compared in UTC, since the C library's choice between the two readings also changes the
    // local offset that would be written.
    const std::string utc = formatRFC3339(got->utc());
    EXPECT_TRUE(utc == c.readings[0] || utc == c.readings[1]) << utc;
  }
}

// The daily rule as written, one calendar day at a time: the slow way round, to hold the fast one to.
models::TimePtr dailyStepByStep(const Time& now, int m) {
  // The calendar day is taken in local time, because near midnight the UTC date may be another
  // day.
  const Civil today = now.local().toCivil();
  // The loop has no upper bound: it ends because each step moves the candidate a day onward. A
  // time of day 400 days below zero takes about 400 steps, so this suits the small values of the
  // test below and not the extremes of int.
  for (int offset = 0;; ++offset) {
    // Leans on localDate to carry values out of range: days past the end of the month, and
    // negative hours and minutes. Division and remainder both round toward zero, so -2941 gives
    // -49 hours and -1 minute, which from midnight on 7 March leads back to 22:59 on 4 March.
    const Time at = Time::localDate(today.year, today.month, today.day + offset, m / 60, m % 60, 0);
    if (at > now) return at;
  }
}

// Times of day hundreds of days below zero land where the day-by-day rule lands, on ordinary days
// and next to changes of the clock, in Berlin and in a zone whose clock jumps a whole day.
TEST(CalendarDaily, FarNegativeTimesOfDayMatchTheDayByDayRule) {
  // In a POSIX zone text a plus sign means west of UTC. The second zone is thus 11 hours behind
  // UTC in winter and 13 ahead in summer, so its clock skips 24 hours on the last Sunday of March
  // and repeats them on the last Sunday of October.
  const char* zones[] = {berlinTZ(), "XST+11XDT-13,M3.5.0,M10.5.0"};
  // Several moments sit on an edge. Berlin's spring change comes at 01:00Z on 30 March, so 00:59Z
  // is the minute before it. On 26 October 00:30Z and 01:30Z are the two times that Berlin's clock
  // shows 02:30. In the second zone 10:59:59Z on 25 October is one second before local midnight.
  const char* nows[] = {"2025-03-07T10:00:00Z", "2025-03-30T00:59:00Z", "2025-03-30T01:00:00Z",
                        "2025-03-29T22:30:00Z", "2025-10-26T00:30:00Z", "2025-10-26T01:30:00Z",
                        "2025-10-25T10:59:59Z", "2025-12-31T23:59:59Z"};
  for (const char* zone : zones) {
    // Must be set before now is turned into local time below, and must last until both results
    // have been worked out, as each of them reads the zone.
    testing::ScopedTZ tz(zone);
    for (const char* nowText : nows) {
      const Time now = parse(nowText).local();
      for (int days : {2, 3, 4, 40, 400}) {
        // The remainder sets the time of day: 150 is 02:30, inside the hour that Berlin skips or
        // repeats, and 179 is its last minute. A remainder of -61 goes beyond the whole days, to
        // 22:59 on the day before.
        for (int rest : {-61, 0, 30, 150, 179, 1380, 1439}) {
          const int m = -1440 * days + rest;
          SCOPED_TRACE(std::string(zone) + " " + nowText + " m=" + std::to_string(m));
          const ScheduledTask task{.scheduleType = "daily", .timeOfDayMinutes = m};
          // Comparing the texts holds the offset equal as well as the instant, so at a skipped or
          // repeated wall time both ways must settle on the same reading.
          EXPECT_EQ(timeText(NextRun(now, task)), timeText(dailyStepByStep(now, m)));
        }
      }
    }
  }
}

// The extremes of the numbers a task may hold give exact results (their cost is held to in the
// local API's tests: a step per day through 2^31 minutes took seconds).
TEST_F(CalendarTest, ExtremeNumbersGiveExactResults) {
  // Negating the smallest int overflows, and so does adding a day of minutes to the largest, so
  // these two values show up arithmetic that is done in int.
  constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  struct Case {
    const char* name;
    ScheduledTask task;
    const char* now;
    // A daily task at the smallest int still has a run, because 1,491,309 days back at 21:52
    // repeats each day and comes round to today. A weekly one gives null, as it looks at a
    // fortnight of days, and each of those leads to a time thousands of years before now. At the
    // largest int, Monday 10 March is three days after the daily row's start, so its result is
    // three days later: 2 April 6108.
    const char* want;
  };
  // -2^31 minutes is 1,491,309 days back at 21:52; 2^31 - 1 is 1,491,308 days on at 02:07.
  // clang-format off
  const std::vector<Case> cases = {
      {"daily -2^31, before its time of day", {.scheduleType = "daily", .timeOfDayMinutes = kMin},
       "2025-03-07T10:00:00+01:00", "2025-03-07T21:52:00+01:00"},
      {"daily -2^31, after its time of day", {.scheduleType = "daily", .timeOfDayMinutes = kMin},
       "2025-03-07T23:00:00+01:00", "2025-03-08T21:52:00+01:00"},
      {"daily -2^31, over the spring change", {.scheduleType = "daily", .timeOfDayMinutes = kMin},
       "2025-03-29T22:00:00+01:00", "2025-03-30T21:52:00+02:00"},
      {"daily -2^31 late on the last day", {.scheduleType = "daily", .timeOfDayMinutes = kMin},
       "9999-12-31T22:00:00+01:00", "null"},
      {"daily 2^31 - 1", {.scheduleType = "daily", .timeOfDayMinutes = kMax},
       "2025-03-07T10:00:00+01:00", "6108-03-30T02:07:00+02:00"},
      {"daily 2^31 - 1 from year 6000", {.scheduleType = "daily", .timeOfDayMinutes = kMax},
       "6000-01-01T00:00:00Z", "null"},
      {"weekly -2^31 has no day in its fortnight", {.scheduleType = "weekly", .timeOfDayMinutes = kMin, .weekdays = std::vector{2, 6}},
       "2025-03-07T10:00:00+01:00", "null"},
      {"weekly 2^31 - 1, on the first listed day", {.scheduleType = "weekly", .timeOfDayMinutes = kMax, .weekdays = std::vector{2}},
       "2025-03-07T10:00:00+01:00", "6108-04-02T02:07:00+02:00"},
      {"weekly of weekday numbers at the extremes", {.scheduleType = "weekly", .timeOfDayMinutes = 540, .weekdays = std::vector{kMin, kMax}},
       "2025-03-07T10:00:00+01:00", "null"},
      {"interval 2^31 - 1 from now", {.scheduleType = "interval", .intervalMinutes = kMax},
       "2025-03-07T09:00:00Z", "6108-03-30T13:07:00+02:00"},
      {"interval -2^31 is every minute", {.scheduleType = "interval", .intervalMinutes = kMin, .createdAt = parse("0001-01-01T00:00:00Z")},
       "2025-03-07T10:00:30+01:00", "2025-03-07T09:01:00Z"},
      {"interval 2^31 - 1 from year 1", {.scheduleType = "interval", .intervalMinutes = kMax, .lastRunAt = parse("0001-01-01T00:00:00Z")},
       "2025-03-07T10:00:00+01:00", "4084-01-24T02:07:00Z"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeText(NextRun(parse(c.now), c.task)), c.want);
  }
}

// Description holds the time of day within 00:00 to 23:59, unlike NextRun, which carries it into
// another day: 1500 reads "23:59" and -30 reads "00:00". A once task is shown in local time
// without its seconds, so 22:05Z on 1 July becomes 00:05 on 2 July.
TEST_F(CalendarTest, DescriptionTable) {
  struct Case {
    ScheduledTask task;
    // Weekdays keep the order of the list, so {7, 1} reads "Sat, Sun", and a number outside 1 to 7
    // is printed as it is. An interval reads in hours when it is a multiple of 60: 120 gives
    // "Every 2 hours", 90 stays in minutes. An unknown type gets a capital at its start and after
    // a space or hyphen, but not after an underscore.
    const char* want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{.scheduleType = "once"}, "Once"},
      {{.scheduleType = "once", .runAt = parse("2025-03-05T13:30:59Z")}, "Once at 05 Mar 2025 14:30"},
      {{.scheduleType = "Once", .runAt = parse("2025-07-01T22:05:00Z")}, "Once at 02 Jul 2025 00:05"},
      {{.scheduleType = "daily"}, "Daily"},
      {{.scheduleType = "daily", .timeOfDayMinutes = 540}, "Daily at 09:00"},
      {{.scheduleType = "daily", .timeOfDayMinutes = 0}, "Daily at 00:00"},
      {{.scheduleType = "daily", .timeOfDayMinutes = 1500}, "Daily at 23:59"},
      {{.scheduleType = "daily", .timeOfDayMinutes = -30}, "Daily at 00:00"},
      {{.scheduleType = "weekly", .timeOfDayMinutes = 510, .weekdays = std::vector{2, 4, 6}}, "Mon, Wed, Fri at 08:30"},
      {{.scheduleType = "weekly", .timeOfDayMinutes = 510, .weekdays = std::vector{7, 1}}, "Sat, Sun at 08:30"},
      {{.scheduleType = "weekly", .timeOfDayMinutes = 510, .weekdays = std::vector{8}}, "8 at 08:30"},
      {{.scheduleType = "weekly", .weekdays = std::vector{3, 0, -1}}, "Tue, 0, -1 at a set time"},
      {{.scheduleType = "weekly", .timeOfDayMinutes = 510, .weekdays = std::vector<int>{}}, "Weekly at 08:30"},
      {{.scheduleType = "weekly"}, "Weekly at a set time"},
      {{.scheduleType = "interval"}, "Every minute"},
      {{.scheduleType = "interval", .intervalMinutes = 0}, "Every minute"},
      {{.scheduleType = "interval", .intervalMinutes = -5}, "Every minute"},
      {{.scheduleType = "interval", .intervalMinutes = 60}, "Every hour"},
      {{.scheduleType = "interval", .intervalMinutes = 120}, "Every 2 hours"},
      {{.scheduleType = "interval", .intervalMinutes = 90}, "Every 90 minutes"},
      {{.scheduleType = "interval", .intervalMinutes = 2}, "Every 2 minutes"},
      {{.scheduleType = "monthly"}, "Monthly"},
      {{.scheduleType = "every other week"}, "Every Other Week"},
      {{.scheduleType = "bi-weekly_plan x2"}, "Bi-Weekly_plan X2"},
      {{.scheduleType = "élan vital"}, "Élan Vital"},
      {{.scheduleType = ""}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The rows have no names, so the expected text identifies the row.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Description(c.task), c.want);
  }
}

TEST_F(CalendarTest, NormalizeFillsDerivedFields) {
  // Two ids differ in letter case alone, so "BACKUP" below matches both, and the order of the list
  // decides which name is taken.
  const std::vector<models::Command> commands = {
      {.id = "other", .name = "Other"},
      {.id = "Backup", .name = "Run backup"},
      {.id = "backup", .name = "Second match"},
  };
  const Time now = parse("2025-03-07T08:00:00+01:00");

  // The id comes with white space around it, the name is out of date and the type is absent, so
  // the checks below show each of them being replaced.
  ScheduledTask t =
      Normalize(commands, now,
                {.id = "  t1 \n", .commandID = "BACKUP", .commandName = "stale", .timeOfDayMinutes = 600});
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.scheduleType, "daily");
  // ASSERT, because the next line dereferences the list.
  ASSERT_TRUE(t.weekdays);
  EXPECT_TRUE(t.weekdays->empty());
  EXPECT_EQ(t.commandName, "Run backup");  // the first match, without regard to case
  EXPECT_EQ(t.scheduleDescription, "Daily at 10:00");
  // The default type has to be filled in before the next run is worked out: NextRun gives nothing
  // for an empty type, as a row of NextRunTable shows.
  EXPECT_EQ(timeText(t.nextRunAt), "2025-03-07T10:00:00+01:00");
  EXPECT_EQ(t.createdAt, models::TimePtr(now));
  EXPECT_EQ(t.updatedAt, models::TimePtr(now));
  // Absent weekdays become [], as the file writes them.
  EXPECT_NE(json::encode(t).find(R"("weekdays":[])"), std::string::npos);

  // Stored as given: an unknown type, a creation time already there, a command that has gone.
  const Time created = parse("2024-01-01T00:00:00Z");
  ScheduledTask u = Normalize(commands, now,
                              {.id = "u",
                               .commandID = "gone",
                               .commandName = "Old name",
                               .scheduleType = "Monthly",
                               .weekdays = std::vector{9},
                               .createdAt = created});
  EXPECT_EQ(u.scheduleType, "Monthly");
  // The old name is cleared rather than kept when no command has the id, so a stored task does not
  // go on showing a command that is gone.
  EXPECT_EQ(u.commandName, "");
  EXPECT_EQ(u.scheduleDescription, "Monthly");
  // An unknown type still gets a description but has no next run.
  EXPECT_FALSE(u.nextRunAt);
  EXPECT_EQ(u.createdAt, models::TimePtr(created));
  // The update time is set to now on each call, whereas a creation time already there is left
  // alone.
  EXPECT_EQ(u.updatedAt, models::TimePtr(now));
  // A weekday outside 1 to 7 is kept in the stored list; NextRun is what passes over such numbers.
  EXPECT_EQ(u.weekdays, std::vector{9});

  // An interval task's first run counts from the creation time it has just been given.
  ScheduledTask v = Normalize(commands, now, {.id = "v", .scheduleType = "interval", .intervalMinutes = 15});
  EXPECT_EQ(timeText(v.nextRunAt), "2025-03-07T08:15:00+01:00");
}

}  // namespace
}  // namespace quobex::schedules
