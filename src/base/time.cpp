/*
 * Keeps an instant as seconds since 0001-01-01 UTC plus nanoseconds, with a UTC offset beside it
 * that only affects how the instant is shown. Input arrives from the clock, from wall-clock fields
 * or from RFC 3339 text, and passes through fromUnix, which moves it onto the internal scale and
 * brings the nanoseconds into range. Output goes through toCivil, which applies the offset, and
 * formatLayout, which all the named formats share. Calendar conversion is done with integer
 * arithmetic here; the C library is asked only for the clock and for local offsets. Sums of
 * seconds that could overflow stop at the limits of int64_t.
 */
#include "base/time.h"

#include <cerrno>
#include <ctime>
#include <limits>

namespace quobex {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kDaysToUnixEpoch = 719162;
// Added to Unix seconds to get internal seconds, and subtracted on the way back.
constexpr int64_t kUnixToInternal = kDaysToUnixEpoch * kSecondsPerDay;
// Days from 0001-01-01 to 10000-01-01.
constexpr int64_t kDaysToYear10000 = 3652059;
// The last second of 9999-12-31, the latest that a four-digit year can show.
constexpr int64_t kLatestInternal = kDaysToYear10000 * kSecondsPerDay - 1;

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division cuts toward zero; this moves an inexact quotient with mixed signs down by one.
  // One second before the epoch is thus day -1, and floorMod puts it at second 86399 of that day.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Days since 0001-01-01 of a proleptic Gregorian date; month must be 1..12, the day may run over
// either end of the month and carries into the neighbours.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the one before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  // (153 * k + 2) / 5 gives the days before the k-th month after March: 0, 31, 61, 92 and so on,
  // up to 306 for January.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // from 1 March
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096] for valid d
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, era is 4 and doe 135080: 584388 + 135080 - 719468 leaves 0, and the last term
  // gives 719162.
  return era * 146097 + doe - 719468 + kDaysToUnixEpoch;
}

void civilFromDays(int64_t days, int& year, int& month, int& day) {
  // The inverse of daysFromCivil, on the same scale of years that begin in March.
  const int64_t z = days - kDaysToUnixEpoch + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days passed so far, so that dividing by 365 does not reach
  // the next year too early.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the
  // following calendar year; the next line adds that one back.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, since it indexes the table directly.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Seconds east of UTC that the local zone has at a Unix instant (0 if the C library cannot tell).
int32_t localOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Digits of v, left-padded with zeros to width; a minus sign first when negative.
void appendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  // Digits are collected lowest first and written in reverse; the loop runs at least once, so 0
  // gives "0". width counts digits without the sign and is only a minimum: 12 at width 4 gives
  // "0012", while 10000 stays whole.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The offset a time is written in: ±hh:mm holds whole minutes only, so an offset with seconds (a
// zone's local mean time before standard time) is cut toward zero to whole minutes.
int32_t writtenOffset(int32_t offset) { return offset / 60 * 60; }

// Whether the layout has a %z directive.
bool writesOffset(std::string_view layout) {
  for (std::size_t i = 0; i + 1 < layout.size(); ++i) {
    if (layout[i] != '%') continue;
    // Stepping over the character after each percent sign keeps "%%z" from being taken for a %z
    // directive.
    if (layout[++i] == 'z') return true;
  }
  return false;
}

void appendZone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  int zone = offset / 60;  // whole minutes: the caller shows the time in such an offset
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  // The sign is already written and zone is positive: an offset of -12600 seconds is -210 minutes
  // and gives "-03:30".
  appendInt(out, zone / 60, 2);
  out.push_back(':');
  appendInt(out, zone % 60, 2);
}

// The fraction with its point and without trailing zeros; nothing for whole seconds.
void appendFraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  const std::size_t start = out.size();
  // Padding to nine digits keeps the place value: 5000000 becomes "005000000" and, once the zeros
  // are cut, ".005".
  appendInt(out, nanos, 9);
  while (out.size() > start && out.back() == '0') out.pop_back();
}

}  // namespace

std::string formatLayout(const Time& time, std::string_view layout) {
  // A text that names its offset shows the wall clock of the offset it names, so that it reads
  // back as the same instant; without one, the time's own wall clock is shown.
  const Time t = writesOffset(layout) ? time.withOffset(writtenOffset(time.offset())) : time;
  const Civil c = t.toCivil();
  std::string out;
  out.reserve(layout.size() + 16);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // A lone percent sign at the very end has no directive letter to read and is copied as it is.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out.push_back(layout[i]);
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        appendInt(out, c.year, 4);
        break;
      case 'm':
        appendInt(out, c.month, 2);
        break;
      case 'b':
        out += kMonthNames[c.month - 1];
        break;
      case 'd':
        appendInt(out, c.day, 2);
        break;
      case 'e':
        appendInt(out, c.day, 1);
        break;
      case 'H':
        appendInt(out, c.hour, 2);
        break;
      case 'M':
        appendInt(out, c.minute, 2);
        break;
      case 'S':
        appendInt(out, c.second, 2);
        break;
      case 'f':
        appendFraction(out, c.nanos);
        break;
      case 'z':
        appendZone(out, t.offset());
        break;
      default:  // "%%" and unknown directives stand for themselves
        if (layout[i] != '%') out.push_back('%');
        out.push_back(layout[i]);
    }
  }
  return out;
}

namespace {

// The quoting the parse errors use: printable ASCII kept, '"' and '\' escaped, every other byte
// as \xNN.
std::string quoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Reads the text strictly from left to right. text_ stays whole for the error messages, while
// rest_ is the part not yet read and shrinks with each success. Both are views, so the text must
// outlive the parser.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> parse() {
    int year, month, day, hour, minute, second;
    int32_t nanos = 0;
    if (!digits(4, year)) return cannot("2006");
    if (!literal('-')) return cannot("-");
    if (!digits(2, month)) return cannot("01");
    if (month < 1 || month > 12) return outOfRange("month");
    if (!literal('-')) return cannot("-");
    if (!digits(2, day)) return cannot("02");
    // A first, coarse limit; the real length of the month is checked only after the whole text has
    // been read, so trailing text is reported before a date such as 30 February.
    if (day < 1 || day > 31) return outOfRange("day");
    if (!literal('T')) return cannot("T");
    if (!digits(2, hour)) return cannot("15");
    if (hour > 23) return outOfRange("hour");
    if (!literal(':')) return cannot(":");
    if (!digits(2, minute)) return cannot("04");
    if (minute > 59) return outOfRange("minute");
    if (!literal(':')) return cannot(":");
    if (!digits(2, second)) return cannot("05");
    if (second > 59) return outOfRange("second");
    // A point with no digit after it is not consumed here, so the zone step below refuses it.
    if (rest_.size() >= 2 && rest_[0] == '.' && isDigit(rest_[1])) {
      rest_.remove_prefix(1);
      int64_t scale = kNanosPerSecond;
      std::size_t n = 0;
      while (n < rest_.size() && n < 9 && isDigit(rest_[n])) {
        scale /= 10;
        // Each digit is worth a tenth of the one before: ".25" adds 200000000 and then 50000000.
        nanos += static_cast<int32_t>((rest_[n] - '0') * scale);
        ++n;
      }
      rest_.remove_prefix(n);
    }
    int32_t offset = 0;
    if (literal('Z')) {
      offset = 0;
    } else {
      // The length test covers the fixed six characters of "+05:30" and must precede the indexing.
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') {
        return cannot("Z07:00");
      }
      const bool negative = rest_[0] == '-';
      std::string_view zone = rest_;
      rest_.remove_prefix(1);
      int oh, om;
      if (!digits(2, oh) || !literal(':') || !digits(2, om)) {
        // Part of the zone may already be consumed; putting it back lets the message quote it from
        // its sign on.
        rest_ = zone;
        return cannot("Z07:00");
      }
      if (oh > 23) return outOfRange("time zone offset hour");
      if (om > 59) return outOfRange("time zone offset minute");
      offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    }
    if (!rest_.empty()) {
      return fail("parsing time " + quoteForError(text_) + ": extra text: " + quoteForError(rest_));
    }
    if (day > daysIn(month, year)) return outOfRange("day");
    const int64_t wall =
        daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    // The fields are the wall clock at the given offset, so the offset is subtracted to reach UTC:
    // 12:00:00+05:30 is 06:30:00Z. The offset is then attached so that the time prints as it was
    // read.
    return Time::fromUnix(wall - offset - kUnixToInternal, nanos).withOffset(offset);
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Takes exactly n digits. On failure neither rest_ nor out changes, so the message quotes the
  // text from where the element should have begun.
  bool digits(std::size_t n, int& out) {
    if (rest_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!isDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    out = v;
    return true;
  }

  bool literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::unexpected<Error> cannot(std::string_view element) const {
    return fail("parsing time " + quoteForError(text_) + " as " + quoteForError(kRFC3339Layout) +
                ": cannot parse " + quoteForError(rest_) + " as " + quoteForError(element));
  }

  std::unexpected<Error> outOfRange(std::string_view what) const {
    return fail("parsing time " + quoteForError(text_) + ": " + std::string(what) + " out of range");
  }

  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

Time Time::now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec)).local();
}

Time Time::fromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  // nanos may be negative or more than a second: -1 carries -1 into the seconds and leaves
  // 999999999, so nanos_ ends up in 0 to 999999999.
  int64_t carry = floorDiv(nanos, kNanosPerSecond);
  t.seconds_ = saturatingAdd(saturatingAdd(seconds, carry), kUnixToInternal);
  t.nanos_ = static_cast<int32_t>(floorMod(nanos, kNanosPerSecond));
  return t;
}

Time Time::localDate(int year, int month, int day, int hour, int minute, int second, int32_t nanos) {
  // Normalise the wall-clock fields ourselves, so that mktime only has to find the offset.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Months outside 1 to 12 carry into the year: month 14 of 2024 becomes February 2025, and month
  // 0 is December of the year before.
  int64_t y = year + floorDiv(m0, 12);
  int64_t m = floorMod(m0, 12) + 1;
  int64_t wall = daysFromCivil(y, m, day) * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                 static_cast<int64_t>(minute) * 60 + second + floorDiv(nanos, kNanosPerSecond);
  const int32_t ns = static_cast<int32_t>(floorMod(nanos, kNanosPerSecond));

  int cy, cm, cd;
  civilFromDays(floorDiv(wall, kSecondsPerDay), cy, cm, cd);
  const int64_t sod = floorMod(wall, kSecondsPerDay);
  struct tm tm {};
  tm.tm_year = cy - 1900;
  tm.tm_mon = cm - 1;
  tm.tm_mday = cd;
  tm.tm_hour = static_cast<int>(sod / 3600);
  tm.tm_min = static_cast<int>(sod / 60 % 60);
  tm.tm_sec = static_cast<int>(sod % 60);
  // A negative value asks mktime to work out for itself whether summer time applies.
  tm.tm_isdst = -1;
  // -1 is also a real result, the second before the Unix epoch, so errno is cleared first to tell
  // it from a failure.
  errno = 0;
  const time_t unix = mktime(&tm);
  if (unix != static_cast<time_t>(-1) || errno == 0) {
    // tm_gmtoff is read after the call because mktime fills it in for the instant it settled on.
    return fromUnix(unix, ns).withOffset(static_cast<int32_t>(tm.tm_gmtoff));
  }
  // mktime could not place it: take the offset in force at the wall time read as UTC, and once
  // more at the instant that gives.
  const int64_t as_utc = wall - kUnixToInternal;
  const int32_t offset = localOffsetAt(as_utc - localOffsetAt(as_utc));
  return fromUnix(as_utc - offset, ns).withOffset(offset);
}

Time Time::latest() {
  Time t;
  t.seconds_ = kLatestInternal;
  return t;
}

bool Time::inStoredRange() const {
  // This must precede the sum below, which relies on seconds_ being within these bounds.
  if (seconds_ < 0 || *this > latest()) return false;
  const int64_t wall = seconds_ + writtenOffset(offset_);  // cannot overflow: both are small here
  // The date as written must also stay in years 1 to 9999: 9999-12-31T23:30:00Z at offset +01:00
  // would show the year 10000 and is refused.
  return wall >= 0 && wall < kDaysToYear10000 * kSecondsPerDay;
}

int64_t Time::unixSeconds() const { return saturatingAdd(seconds_, -kUnixToInternal); }

// Only the offset changes; the result is the same instant shown on another wall clock.
Time Time::withOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

// The offset is looked up for this instant and then stays fixed: add keeps it even when the result
// falls beyond a change to or from summer time.
Time Time::local() const { return withOffset(localOffsetAt(unixSeconds())); }

Civil Time::toCivil() const {
  Civil c;
  const int64_t local = saturatingAdd(seconds_, offset_);
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t sod = local - days * kSecondsPerDay;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = nanos_;
  // Sunday is 0. For 1970-01-01, days is 719162, and 719163 mod 7 is 4, a Thursday.
  c.weekday = static_cast<int>(floorMod(days + 1, 7));  // 0001-01-01 was a Monday
  return c;
}

Time Time::add(std::chrono::nanoseconds d) const {
  const int64_t count = d.count();
  Time t = *this;
  // The remainder keeps the sign of d, so nanos may leave the valid range by up to a second either
  // way. Adding -1.5 s to a time with 200000000 ns gives -300000000 here; the floor then yields -2
  // seconds and 700000000 ns.
  int64_t nanos = static_cast<int64_t>(nanos_) + count % kNanosPerSecond;
  t.seconds_ = saturatingAdd(seconds_, count / kNanosPerSecond + floorDiv(nanos, kNanosPerSecond));
  t.nanos_ = static_cast<int32_t>(floorMod(nanos, kNanosPerSecond));
  return t;
}

std::chrono::nanoseconds Time::since(Time earlier) const {
  // Calculated in 128 bits, since a difference of more than about 292 years does not fit 64-bit
  // nanoseconds; such results are clamped to the largest or smallest duration. Offsets play no
  // part.
  const __int128 diff =
      static_cast<__int128>(seconds_ - static_cast<__int128>(earlier.seconds_)) * kNanosPerSecond +
      (nanos_ - earlier.nanos_);
  using Rep = std::chrono::nanoseconds::rep;
  if (diff > std::numeric_limits<Rep>::max()) return std::chrono::nanoseconds::max();
  if (diff < std::numeric_limits<Rep>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<Rep>(diff));
}

std::string formatRFC3339Nano(const Time& t) { return formatLayout(t, "%Y-%m-%dT%H:%M:%S%f%z"); }

std::string formatRFC3339(const Time& t) { return formatLayout(t, "%Y-%m-%dT%H:%M:%S%z"); }

Result<Time> parseRFC3339(std::string_view text) { return RFC3339Parser(text).parse(); }

// The day has no leading zero and neither fraction nor offset is shown, as in "7 Mar 2025 at
// 14:05:09".
std::string formatRunTime(const Time& t) { return formatLayout(t, "%e %b %Y at %H:%M:%S"); }

std::string formatLogPrefix(const Time& t) { return formatLayout(t, "%Y/%m/%d %H:%M:%S"); }

}  // namespace quobex
