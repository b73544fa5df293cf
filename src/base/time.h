// A moment in time together with the UTC offset it is shown in, able to hold any date from year 1
// on, with its text forms: RFC 3339 (strict reading, up to nine fraction digits), the run-record
// form "7 Mar 2025 at 14:05:09" and the standard-error prefix "2025/03/07 14:05:09". Local time
// follows the TZ environment through the C library. Times that are stored keep to years 1–9999
// (inStoredRange): the reader takes four year digits only, so a later year would make a file
// unreadable.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex {

// Wall-clock fields of a Time in its own offset.
struct Civil {
  int year = 1, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int weekday = 1;  // 0 = Sunday … 6 = Saturday
};

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;

  // The clock's current time in the local zone.
  static Time now();
  // A Unix time, in UTC.
  static Time fromUnix(int64_t seconds, int32_t nanos = 0);
  // The local-zone time with these wall-clock fields. Out-of-range fields carry over (minute 60 is
  // the next hour, day 0 the last day of the previous month); a wall time that a daylight-saving
  // change skips or repeats resolves as the C library's mktime does.
  static Time localDate(int year, int month, int day, int hour, int minute, int second, int32_t nanos = 0);

  // The last whole second a stored time may hold: 9999-12-31T23:59:59Z.
  static Time latest();

  bool isZero() const { return seconds_ == 0 && nanos_ == 0; }
  // From the zero time to latest(), and written in its own offset with a year of 1 to 9999.
  bool inStoredRange() const;
  int64_t unixSeconds() const;                // seconds since 1970-01-01T00:00:00Z
  int32_t nanos() const { return nanos_; }    // 0 … 999,999,999
  int32_t offset() const { return offset_; }  // seconds east of UTC

  // The same instant shown in another offset.
  Time withOffset(int32_t offset_seconds) const;
  Time utc() const { return withOffset(0); }
  Time local() const;  // the offset the local zone has at this instant

  Civil toCivil() const;

  Time add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds since(Time earlier) const;  // saturates at the duration's limits

  // Comparison is by instant; the offset does not count.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The time's wall-clock fields in its own offset, written by a layout: %Y the year in at least
// four digits, %m and %d the month and day in two, %e the day without a leading zero, %b the
// English three-letter month, %H %M %S the 24-hour time in two digits each, %f the fraction with
// its point and without trailing zeros (nothing for whole seconds), %z "Z" or ±hh:mm, %% a
// percent sign. Any other character stands for itself. An offset with seconds is written cut
// toward zero to whole minutes, and a layout with %z then shows every field in that offset, so the
// text stays the time's instant.
std::string formatLayout(const Time& t, std::string_view layout);

// RFC 3339 with the fraction's trailing zeros dropped (no point for whole seconds), "Z" for offset 0
// and ±hh:mm otherwise: 2024-05-01T08:00:00.5Z.
std::string formatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds: 2024-05-01T10:00:00+02:00.
std::string formatRFC3339(const Time& t);
// Reads exactly YYYY-MM-DDTHH:MM:SS[.1-9 digits](Z|±hh:mm); upper-case T and Z only. The result
// keeps the text's offset. Failures read `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": …`.
Result<Time> parseRFC3339(std::string_view text);

// "7 Mar 2025 at 14:05:09" in the time's own offset.
std::string formatRunTime(const Time& t);
// "2025/03/07 14:05:09" in the time's own offset.
std::string formatLogPrefix(const Time& t);

}  // namespace quobex
