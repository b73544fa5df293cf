/*
 * Checks the time type from text to instant and back: RFC 3339 parsing and formatting, civil
 * fields, arithmetic, local zones, layouts and the range of storable times. A time is an instant
 * with a display offset; comparison uses the instant, while formatting uses the offset. mustParse
 * feeds many of the tests, so a parser fault can show up well outside the parsing tests. Tests
 * that depend on the local zone set it with ScopedTZ first, since their results would otherwise
 * vary with the machine.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "fakes/test_support.h"

namespace quobex {
namespace {

using namespace std::chrono_literals;
using testing::ScopedTZ;

// A failed parse is recorded without stopping the caller, which goes on with the zero time. A
// later mismatch showing year 1 may therefore be a consequence of the parse failure reported
// before it.
Time mustParse(std::string_view s) {
  auto t = parseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s << ": " << (t ? "" : t.error().message);
  return t.value_or(Time{});
}

TEST(TimeRFC3339, ReadsAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;  // formatRFC3339Nano of the parsed value
    int64_t unix;
  };
  // The offset is subtracted to get the instant: 08:00 at +02:00 is 06:00 UTC, so 1714550400 -
  // 7200 = 1714543200. Trailing zeros of a fraction are dropped on output, and a zero offset of
  // either sign is written as Z. Before 1970 the seconds round down, so a nanosecond before the
  // epoch is second -1 with 999999999 nanoseconds.
  const Case cases[] = {
      {"2024-05-01T08:00:00.500Z", "2024-05-01T08:00:00.5Z", 1714550400},
      {"2024-05-01T08:00:00.000+02:00", "2024-05-01T08:00:00+02:00", 1714543200},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00", 1714550400},
      {"2024-05-01T08:00:00.123456789-05:30", "2024-05-01T08:00:00.123456789-05:30", 1714570200},
      {"2024-05-01T08:00:00.120Z", "2024-05-01T08:00:00.12Z", 1714550400},
      {"2024-05-01T08:00:00+00:00", "2024-05-01T08:00:00Z", 1714550400},
      {"2024-05-01T08:00:00-00:00", "2024-05-01T08:00:00Z", 1714550400},
      {"2024-02-29T23:59:59+23:59", "2024-02-29T23:59:59+23:59", 1709251199 - 86340},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", 951782400},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z", -1},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Time t = mustParse(c.in);
    EXPECT_EQ(formatRFC3339Nano(t), c.out);
    EXPECT_EQ(t.unixSeconds(), c.unix);
  }
  // The "500" case keeps half a second; the whole-second form drops it.
  Time half = mustParse("2024-05-01T08:00:00.500Z");
  EXPECT_EQ(half.nanos(), 500'000'000);
  EXPECT_EQ(formatRFC3339(half), "2024-05-01T08:00:00Z");
  // Equality is by instant, whatever the offset.
  EXPECT_EQ(mustParse("2024-05-01T10:00:00+02:00"), mustParse("2024-05-01T08:00:00Z"));
  // The later wall clock is the earlier instant here: 10:00 at +03:00 is 07:00 UTC.
  EXPECT_LT(mustParse("2024-05-01T10:00:00+03:00"), mustParse("2024-05-01T08:00:00Z"));
  EXPECT_TRUE(mustParse("0001-01-01T00:00:00Z").isZero());
}

TEST(TimeRFC3339, RejectsAnythingElse) {
  // Near misses of the accepted form: lower-case letters, missing or short fields, a comma or ten
  // digits in the fraction, stray blanks, and fields out of range. 1900-02-29 is refused because a
  // century year is a leap year only when 400 divides it, which is why 2000-02-29 is accepted
  // above.
  const char* bad[] = {
      "",
      "2024-05-01t08:00:00Z",
      "2024-05-01T08:00:00z",
      "2024-05-01T08:00Z",
      "2024-05-01T08:00:00",
      "2024-05-01T08:00:00.1234567890Z",
      "2024-05-01T08:00:00.Z",
      "2024-05-01T08:00:00,5Z",
      "2024-05-01 08:00:00Z",
      "2024-5-01T08:00:00Z",
      "24-05-01T08:00:00Z",
      "2024-05-01T8:00:00Z",
      "2024-05-01T08:00:00+0200",
      "2024-05-01T08:00:00+02",
      "2024-05-01T08:00:00 +02:00",
      "2024-05-01T08:00:00Z ",
      " 2024-05-01T08:00:00Z",
      "2024-00-01T08:00:00Z",
      "2024-13-01T08:00:00Z",
      "2024-05-00T08:00:00Z",
      "2024-05-32T08:00:00Z",
      "2024-04-31T08:00:00Z",
      "2023-02-29T08:00:00Z",
      "1900-02-29T08:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T08:60:00Z",
      "2024-05-01T08:00:60Z",
      "2024-05-01T08:00:00+24:00",
      "2024-05-01T08:00:00+02:60",
      "2024-05-01T08:00:00\xff",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    auto t = parseRFC3339(s);
    // The message dereferences t, which is sound because it is evaluated only when the assertion
    // fails, and then t holds a value.
    ASSERT_FALSE(t.has_value()) << formatRFC3339Nano(*t);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(t.error().message.rfind("parsing time ", 0), 0u) << t.error().message;
  }
  // A syntax error quotes the whole input, the layout, the text left where reading stopped and the
  // layout element expected there.
  EXPECT_EQ(parseRFC3339("2024-05-01t08:00:00Z").error().message,
            "parsing time \"2024-05-01t08:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
            "\"t08:00:00Z\" as \"T\"");
  // The fraction takes nine digits, so the tenth is left over and read as the start of the offset:
  // the remainder is "0Z".
  EXPECT_EQ(parseRFC3339("2024-05-01T08:00:00.1234567890Z").error().message,
            "parsing time \"2024-05-01T08:00:00.1234567890Z\" as \"2006-01-02T15:04:05Z07:00\": "
            "cannot parse \"0Z\" as \"Z07:00\"");
  // A well-formed date with an impossible value names the field instead of the layout.
  EXPECT_EQ(parseRFC3339("2023-02-29T08:00:00Z").error().message,
            "parsing time \"2023-02-29T08:00:00Z\": day out of range");
  EXPECT_EQ(parseRFC3339("2024-05-01T08:00:00Z!").error().message,
            "parsing time \"2024-05-01T08:00:00Z!\": extra text: \"!\"");
}

TEST(TimeCivil, MatchesTheCLibraryAcrossCenturies) {
  // gmtime_r is a sound oracle away from year 1; the sweep crosses leap days and century years.
  for (int64_t u = -11'676'096'000; u < 13'569'465'600; u += 37 * 3600 + 1234) {
    // The sweep runs from the start of 1600 to the start of 2400, one full 400-year leap cycle
    // with century years of both kinds. Each step is 37 hours plus 1234 seconds, so the time of
    // day shifts along with the date.
    time_t tt = static_cast<time_t>(u);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    Civil c = Time::fromUnix(u).toCivil();
    // struct tm counts years from 1900 and months from 0, while Civil holds the calendar numbers.
    // The fatal assertions stop the sweep at the first mismatch instead of reporting a long run of
    // them.
    ASSERT_EQ(c.year, tm.tm_year + 1900) << u;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << u;
    ASSERT_EQ(c.day, tm.tm_mday) << u;
    ASSERT_EQ(c.hour, tm.tm_hour) << u;
    ASSERT_EQ(c.minute, tm.tm_min) << u;
    ASSERT_EQ(c.second, tm.tm_sec) << u;
    ASSERT_EQ(c.weekday, tm.tm_wday) << u;
  }
}

TEST(TimeCivil, ZeroTimeAndNormalisation) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  // The default time is the start of year 1, not the Unix epoch, so fromUnix(0) does not count as
  // zero.
  EXPECT_EQ(zero.unixSeconds(), -62135596800);
  EXPECT_EQ(zero.toCivil().weekday, 1);  // a Monday
  EXPECT_EQ(Time::fromUnix(-62135596800), zero);
  EXPECT_FALSE(Time::fromUnix(0).isZero());

  // Nanoseconds outside 0 to 999999999 carry into the seconds, in either direction. For example 10
  // s and -1'500'000'000 ns make 8.5 s, held as second 8 plus 500'000'000 ns.
  EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(0, -1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(10, 1'500'000'000)), "1970-01-01T00:00:11.5Z");
  EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(10, -1'500'000'000)), "1970-01-01T00:00:08.5Z");
  // Instants before the zero time remain usable and are written with year 0000.
  EXPECT_EQ(formatRFC3339Nano(zero.add(-1ns)), "0000-12-31T23:59:59.999999999Z");
  // A zero time shown east of UTC is still year 1.
  EXPECT_EQ(formatRFC3339Nano(zero.withOffset(3600)), "0001-01-01T01:00:00+01:00");
  // Offsets show whole minutes only, and the wall clock is that of the offset shown.
  EXPECT_EQ(formatRFC3339(Time::fromUnix(0).withOffset(3208)), "1970-01-01T00:53:00+00:53");
  // -9000 seconds is two and a half hours west, which moves the wall clock back into the previous
  // day.
  EXPECT_EQ(formatRFC3339(Time::fromUnix(0).withOffset(-9000)), "1969-12-31T21:30:00-02:30");
}

TEST(TimeArithmetic, AddAndSince) {
  Time a = mustParse("2024-05-01T08:00:00.75Z");
  Time b = a.add(1500ms);
  EXPECT_EQ(formatRFC3339Nano(b), "2024-05-01T08:00:02.25Z");
  EXPECT_EQ(b.since(a), 1500ms);
  EXPECT_EQ(a.since(b), -1500ms);
  // Taking 800 ms from a fraction of 750 ms borrows a second: 8:00:00.75 becomes 7:59:59.95.
  EXPECT_EQ(formatRFC3339Nano(a.add(-800ms)), "2024-05-01T07:59:59.95Z");
  // Adding a duration moves the instant but keeps the display offset.
  EXPECT_EQ(a.withOffset(7200).add(1h).offset(), 7200);
  Time far = mustParse("9999-01-01T00:00:00Z");
  // A 64-bit count of nanoseconds spans about 292 years each way. The gap of some 9998 years does
  // not fit, so since clamps to the largest or smallest value instead of wrapping.
  EXPECT_EQ(far.since(Time{}), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time{}.since(far), std::chrono::nanoseconds::min());
}

TEST(TimeLocal, FollowsTheZoneAcrossDaylightSaving) {
  {
    ScopedTZ tz("Europe/Berlin");
    EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(1714550400).local()), "2024-05-01T10:00:00+02:00");
    EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(1705320000).local()), "2024-01-15T13:00:00+01:00");
    // 2001-01-01T00:00:00Z, the reference of numeric times.
    EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(978307200).local()), "2001-01-01T01:00:00+01:00");
    // Clocks went forward at 2025-03-30T01:00:00Z.
    Time before = mustParse("2025-03-30T00:59:59Z");
    // The local clock reads 01:59:59, and one second later 03:00:00, because the hour from two to
    // three does not exist that night.
    EXPECT_EQ(formatRFC3339(before.local()), "2025-03-30T01:59:59+01:00");
    EXPECT_EQ(formatRFC3339(before.add(1s).local()), "2025-03-30T03:00:00+02:00");
    // and back at 2025-10-26T01:00:00Z: 02:30 local happens twice.
    EXPECT_EQ(formatRFC3339(mustParse("2025-10-26T00:30:00Z").local()), "2025-10-26T02:30:00+02:00");
    // Two instants an hour apart show the same wall clock, so only the offset tells them apart.
    EXPECT_EQ(formatRFC3339(mustParse("2025-10-26T01:30:00Z").local()), "2025-10-26T02:30:00+01:00");

    Time now = Time::now();
    // Either offset is right, depending on the season in which the test runs.
    EXPECT_TRUE(now.offset() == 3600 || now.offset() == 7200) << now.offset();
    // The two clocks are read one after the other, so a small difference is allowed.
    EXPECT_LE(std::abs(now.unixSeconds() - static_cast<int64_t>(time(nullptr))), 2);
  }
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(1714550400).local()), "2024-05-01T08:00:00Z");
    EXPECT_EQ(Time::now().offset(), 0);
  }
}

TEST(TimeLocal, LocalDateCarriesOver) {
  ScopedTZ tz("Europe/Berlin");
  struct Case {
    int y, mo, d, h, mi, s;
    int32_t ns;
    const char* want;
  };
  // Fields out of range carry over instead of failing. Day 0 is the last day of the month before,
  // so March 0 is February 29 in 2024 but 28 in 2023. Month 0 is December of the year before,
  // which makes month -11 of 2024 January 2023. Day 61 of September is October 31, and the offset
  // is chosen for that final date, +01:00, not for September.
  const Case cases[] = {
      {2025, 3, 7, 14, 5, 9, 0, "2025-03-07T14:05:09+01:00"},
      {2024, 7, 1, 12, 0, 0, 250'000'000, "2024-07-01T12:00:00.25+02:00"},
      {2024, 12, 31, 23, 60, 0, 0, "2025-01-01T00:00:00+01:00"},
      {2024, 3, 0, 10, 0, 0, 0, "2024-02-29T10:00:00+01:00"},
      {2023, 3, 0, 10, 0, 0, 0, "2023-02-28T10:00:00+01:00"},
      {2024, 13, 1, 0, 0, 0, 0, "2025-01-01T00:00:00+01:00"},
      {2024, 0, 15, 0, 0, 0, 0, "2023-12-15T00:00:00+01:00"},
      {2024, -11, 1, 0, 0, 0, 0, "2023-01-01T00:00:00+01:00"},
      {2024, 1, 1, 0, 0, -1, 0, "2023-12-31T23:59:59+01:00"},
      {2024, 1, 1, 48, 0, 0, 0, "2024-01-03T00:00:00+01:00"},
      {2024, 1, 1, 0, 0, 0, 1'500'000'000, "2024-01-01T00:00:01.5+01:00"},
      {2024, 1, 1, 0, 0, 0, -1, "2023-12-31T23:59:59.999999999+01:00"},
      {2024, 10, 1, 0, 0, 0, 0, "2024-10-01T00:00:00+02:00"},
      // Days running past summer time's end land in winter time.
      {2024, 10, 31, 12, 0, 0, 0, "2024-10-31T12:00:00+01:00"},
      {2024, 9, 61, 12, 0, 0, 0, "2024-10-31T12:00:00+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatRFC3339Nano(Time::localDate(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns)), c.want);
  }
  // A wall time that the spring change skips resolves as mktime resolves it.
  struct tm tm {};
  tm.tm_year = 125, tm.tm_mon = 2, tm.tm_mday = 30, tm.tm_hour = 2, tm.tm_min = 30;
  // -1 leaves it to mktime to decide whether summer time applies, since the skipped 02:30 belongs
  // to neither offset.
  tm.tm_isdst = -1;
  // mktime also fills in tm_gmtoff, so tm has to be read after this call.
  const time_t expected = mktime(&tm);
  Time gap = Time::localDate(2025, 3, 30, 2, 30, 0);
  EXPECT_EQ(gap.unixSeconds(), static_cast<int64_t>(expected));
  EXPECT_EQ(gap.offset(), tm.tm_gmtoff);
  // The offset stored by localDate must be the one the zone gives for that instant, or the two
  // texts would differ.
  EXPECT_EQ(formatRFC3339(gap), formatRFC3339(gap.local()));
}

TEST(TimeLocal, LocalDateAtTheEnds) {
  {
    ScopedTZ tz("UTC");
    EXPECT_TRUE(Time::localDate(1, 1, 1, 0, 0, 0).isZero());
    EXPECT_EQ(Time::localDate(2024, 2, 29, 0, 0, 0).unixSeconds(), 1709164800);
    EXPECT_EQ(formatRFC3339Nano(Time::localDate(9999, 12, 31, 23, 59, 59)), "9999-12-31T23:59:59Z");
  }
  {
    ScopedTZ tz("Asia/Tokyo");
    Time t = Time::localDate(1, 1, 1, 12, 0, 0);
    EXPECT_EQ(t.toCivil().year, 1);
    EXPECT_EQ(t.toCivil().hour, 12);
    // The offset for year 1 comes from the zone data and may be a local mean time, so the expected
    // instant is worked out from t.offset() rather than from a fixed nine hours.
    EXPECT_EQ(t.unixSeconds(), -62135596800 + 12 * 3600 - t.offset());
  }
}

TEST(TimeFormat, RunTimeAndLogPrefix) {
  Time t = mustParse("2025-03-07T14:05:09.999+01:00");
  EXPECT_EQ(formatRunTime(t), "7 Mar 2025 at 14:05:09");
  EXPECT_EQ(formatLogPrefix(t), "2025/03/07 14:05:09");
  // Shown in the time's own offset.
  EXPECT_EQ(formatRunTime(t.utc()), "7 Mar 2025 at 13:05:09");
  Time dec = mustParse("2024-12-17T00:00:00-05:00");
  EXPECT_EQ(formatRunTime(dec), "17 Dec 2024 at 00:00:00");
  EXPECT_EQ(formatLogPrefix(dec), "2024/12/17 00:00:00");
  EXPECT_EQ(formatRunTime(Time{}), "1 Jan 0001 at 00:00:00");
  EXPECT_EQ(formatLogPrefix(Time{}), "0001/01/01 00:00:00");
}

TEST(TimeFormat, LayoutDirectives) {
  const Time t = mustParse("0987-06-05T04:03:02.010+05:30");
  struct Case {
    const char* layout;
    const char* want;
  };
  // %f writes its own dot and drops trailing zeros, so 010 ms gives ".01". %e leaves the day
  // unpadded, while %d pads it to two digits.
  const Case cases[] = {
      {"%Y-%m-%dT%H:%M:%S%f%z", "0987-06-05T04:03:02.01+05:30"},
      {"%e %b %Y at %H:%M:%S", "5 Jun 0987 at 04:03:02"},
      {"%d %b %Y %H:%M", "05 Jun 0987 04:03"},
      {"100%% %q%", "100% %q%"},  // a percent sign, an unknown directive and a lone '%' stay
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(formatLayout(t, c.layout), c.want);
  }
  // With no fraction %f writes nothing at all, not even the dot, and %z writes Z at offset zero.
  EXPECT_EQ(formatLayout(Time{}, "%f|%z"), "|Z");
}

// Before standard time a zone keeps its local mean time, an offset with seconds that ±hh:mm cannot
// hold: the text is written in the whole minutes it can hold, and reads back as the same instant.
TEST(TimeFormat, AnOffsetWithSecondsWritesTheSameInstant) {
  struct Case {
    const char* what;
    Time t;
    const char* nano;  // formatRFC3339Nano
  };
  // 1880-01-01T12:00:00.25Z
  const Time noon = Time::fromUnix(-2840097600, 250'000'000);
  // The offset is cut toward zero to whole minutes, and the clock is worked out from the cut
  // value. At -05:17:32 the text uses -05:17, so 12:00:00.25 becomes 06:43:00.25, not 06:42:28.25.
  // Offsets of less than a minute are cut to zero and written as Z.
  const Case cases[] = {
      {"east, +10:36:20", noon.withOffset(10 * 3600 + 36 * 60 + 20), "1880-01-01T22:36:00.25+10:36"},
      {"west, -05:17:32", noon.withOffset(-(5 * 3600 + 17 * 60 + 32)), "1880-01-01T06:43:00.25-05:17"},
      {"under a minute east", noon.withOffset(30), "1880-01-01T12:00:00.25Z"},
      {"under a minute west", noon.withOffset(-59), "1880-01-01T12:00:00.25Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
    for (const std::string& text : {formatRFC3339Nano(c.t), formatRFC3339(c.t)}) {
      const Time back = mustParse(text);
      // Only whole seconds are compared, because formatRFC3339 drops the quarter second. The
      // nanosecond form is compared in full below.
      EXPECT_EQ(back.unixSeconds(), noon.unixSeconds()) << text;
    }
    EXPECT_EQ(mustParse(formatRFC3339Nano(c.t)), c.t);
    // A layout without an offset shows the time's own wall clock.
    EXPECT_EQ(formatLayout(c.t, "%H:%M:%S"),
              formatLayout(noon.add(std::chrono::seconds(c.t.offset())), "%H:%M:%S"));
  }

  // The local zone's own mean time, as the clock's times carry it.
  ScopedTZ tz("Australia/Sydney");
  const Time local = noon.local();
  // Zone data without the early mean time gives a whole-minute offset for 1880, and then there is
  // nothing to check.
  if (local.offset() % 60 == 0) GTEST_SKIP() << "no local mean time for Australia/Sydney in the zone data";
  EXPECT_EQ(local.offset(), 36292);  // +10:04:52
  EXPECT_EQ(formatRFC3339Nano(local), "1880-01-01T22:04:00.25+10:04");
  EXPECT_EQ(mustParse(formatRFC3339Nano(local)), noon);
  // This layout writes no offset, so it keeps the zone's own 52 seconds, which the RFC 3339 text
  // above has to drop.
  EXPECT_EQ(formatRunTime(local), "1 Jan 1880 at 22:04:52");
}

TEST(TimeRange, StoredTimesKeepToYearsOneTo9999) {
  EXPECT_EQ(formatRFC3339Nano(Time::latest()), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Time::latest().unixSeconds(), 253402300799);
  // One second on, the year takes a fifth digit, which the reader refuses.
  const Time after = Time::latest().add(1s);
  EXPECT_EQ(formatRFC3339(after), "10000-01-01T00:00:00Z");
  EXPECT_FALSE(parseRFC3339(formatRFC3339(after)).has_value());

  struct Case {
    const char* name;
    Time t;
    bool in;
  };
  // A time is in range only if both its UTC year and its written year lie in 1 to 9999.
  // 0001-01-01T00:30:00+01:00 fails by the first rule, being 23:30 of year 0 in UTC, and the last
  // second shown at +01:00 fails by the second. The upper limit is a whole second, so half a
  // second past it is already out.
  const Case cases[] = {
      {"zero time", Time{}, true},
      {"zero time shown east of UTC", Time{}.withOffset(3600), true},
      {"zero time shown west of UTC is written in year 0", Time{}.withOffset(-60), false},
      {"year 0", mustParse("0000-12-31T23:59:59Z"), false},
      {"year 1 east of UTC is still year 0 in UTC", mustParse("0001-01-01T00:30:00+01:00"), false},
      {"year 1 west of UTC", mustParse("0001-01-01T00:00:00-01:00"), true},
      {"today", mustParse("2025-03-07T14:05:09+01:00"), true},
      {"last second", mustParse("9999-12-31T23:59:59Z"), true},
      {"a fraction past the last second", mustParse("9999-12-31T23:59:59.5Z"), false},
      {"year 9999 west of UTC is year 10000 in UTC", mustParse("9999-12-31T23:30:00-01:00"), false},
      {"year 9999 east of UTC", mustParse("9999-12-31T23:59:59+14:00"), true},
      {"last second written east of UTC in year 10000", Time::latest().withOffset(3600), false},
      {"last second written west of UTC", Time::latest().withOffset(-3600), true},
      // The offset is written in whole minutes, and so is the year.
      {"zero time west of UTC by seconds is written in year 1", Time{}.withOffset(-20), true},
      {"last second east of UTC by seconds is written in year 9999", Time::latest().withOffset(20), true},
      {"year 10000", after, false},
      {"far past", Time::fromUnix(-100'000'000'000), false},
      {"far future", Time::fromUnix(std::numeric_limits<int64_t>::max()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.inStoredRange(), c.in) << formatRFC3339Nano(c.t);
  }
}

}  // namespace
}  // namespace quobex
