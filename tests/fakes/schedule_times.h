// For the tests of schedules (their store, calendar and API routes): the pinned zone and reading
// times from their text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "base/time.h"

namespace quobex::schedules {

// Berlin, from the zone database when it is installed, else the same rule as a POSIX TZ text.
inline const char* berlinTZ() {
  return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin") ? "Europe/Berlin"
                                                                      : "CET-1CEST,M3.5.0,M10.5.0/3";
}

inline Time parse(std::string_view text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

}  // namespace quobex::schedules
