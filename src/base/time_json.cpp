/*
 * Passes a Time through its RFC 3339 text; a wrong type or unreadable text returns an error and
 * leaves t unchanged.
 */
#include "base/time_json.h"

namespace quobex {

void jsonWrite(json::Writer& w, const Time& t) { w.string(formatRFC3339Nano(t)); }

Result<> jsonRead(const boost::json::value& j, Time& t, json::ReadContext& ctx) {
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(ctx.typeError(j, "time"));
  auto parsed = parseRFC3339(j.get_string());
  if (!parsed) return std::unexpected(parsed.error());
  t = *parsed;
  return {};
}

}  // namespace quobex
