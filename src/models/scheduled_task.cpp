/*
 * Converts TimePtr to and from JSON and checks a task's times against the range a stored time
 * keeps to. Reading and range checking are separate steps: a time that jsonRead accepts can still
 * be refused by validateTimes. parseTimePtr runs the same jsonRead on a bare JSON text.
 */
#include "models/scheduled_task.h"

#include <cmath>
#include <utility>

#include "base/text.h"

namespace quobex::models {

namespace {

// 2001-01-01T00:00:00Z in Unix seconds: the epoch of numeric times sent by phones.
constexpr int64_t kReferenceEpochUnix = 978307200;

}  // namespace

void jsonWrite(json::Writer& w, const TimePtr& t) {
  if (!t) {
    w.null();
    return;
  }
  w.string(formatRFC3339Nano(*t));
}

// On every error path t keeps its earlier value, since it is assigned only after a successful
// conversion.
Result<> jsonRead(const boost::json::value& j, TimePtr& t, json::ReadContext& ctx) {
  if (j.is_null()) {
    t.reset();
    return {};
  }
  if (j.is_number()) {
    // Seconds × 10^9 as a floating-point number, cut toward zero to whole nanoseconds.
    double nanos = std::trunc(j.to_number<double>() * 1e9);
    constexpr double kLimit = 9.2e18;
    // The limit sits just under the int64_t maximum of about 9.22e18, so the cast below is
    // defined. 1e9 seconds gives 1e18 and passes; 9.3e9 gives 9.3e18 and is refused, as is a
    // product that overflows to infinity.
    if (!(nanos > -kLimit && nanos < kLimit)) {
      return std::unexpected(ctx.typeError(j, "TimePtr"));
    }
    auto n = static_cast<int64_t>(nanos);
    t = Time::fromUnix(kReferenceEpochUnix).add(std::chrono::nanoseconds(n)).local();
    return {};
  }
  if (j.is_string()) {
    const auto& s = j.get_string();
    if (s.empty()) {
      t.reset();
      return {};
    }
    auto parsed = parseRFC3339(std::string_view(s));
    if (!parsed) return std::unexpected(parsed.error());
    t = *parsed;
    return {};
  }
  return std::unexpected(ctx.typeError(j, "TimePtr"));
}

Result<> validateTimes(const ScheduledTask& task) {
  const std::pair<std::string_view, const TimePtr*> times[] = {
      {"runAt", &task.runAt},         {"lastRunAt", &task.lastRunAt}, {"nextRunAt", &task.nextRunAt},
      {"createdAt", &task.createdAt}, {"updatedAt", &task.updatedAt},
  };
  for (const auto& [name, t] : times) {
    // An unset time passes.
    if (*t && !(*t)->inStoredRange()) {
      return fail(std::string(name) + " must be between " + formatRFC3339(Time{}) + " and " +
                  formatRFC3339(Time::latest()));
    }
  }
  return {};
}

Result<TimePtr> parseTimePtr(std::string_view json_text) {
  // Blank text means no time; anything else must be valid JSON, so a date needs its quotes.
  if (text::trimSpace(json_text).empty()) return TimePtr{};
  auto doc = json::parse(json_text);
  if (!doc) return std::unexpected(doc.error());
  TimePtr t;
  json::ReadContext ctx;
  if (auto r = jsonRead(*doc, t, ctx); !r) return std::unexpected(r.error());
  return t;
}

}  // namespace quobex::models
