// The JSON form of a plain Time: an RFC 3339 text with up to nine fraction digits in the offset it
// carries; null leaves the time as it is.
#pragma once

#include "base/json.h"
#include "base/time.h"

namespace quobex {

void jsonWrite(json::Writer& w, const Time& t);
Result<> jsonRead(const boost::json::value& j, Time& t, json::ReadContext& ctx);

}  // namespace quobex
