// When start-up ran and when the host services last started, on one clock, for the diagnostics
// map's two uptimes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/time.h"

namespace quobex::app {

class Uptimes {
 public:
  using Clock = std::function<Time()>;
  // An empty clock is Time::Now.
  explicit Uptimes(Clock clock = {}) : clock_(clock ? std::move(clock) : Clock(&Time::now)) {}

  // Start-up: both moments are now.
  void markStartup() {
    int64_t now = nowNanos();
    startedAt_ = now;
    serverStartedAt_ = now;
  }
  void markServerStart() { serverStartedAt_ = nowNanos(); }

  // Whole seconds, truncated; 0 before the moment is set.
  int64_t appSeconds() const { return secondsSince(startedAt_.load()); }
  int64_t serverSeconds() const { return secondsSince(serverStartedAt_.load()); }

 private:
  int64_t nowNanos() const {
    Time t = clock_();
    return t.unixSeconds() * 1'000'000'000 + t.nanos();
  }
  int64_t secondsSince(int64_t start) const {
    if (start <= 0) return 0;
    int64_t d = nowNanos() - start;
    return d > 0 ? d / 1'000'000'000 : 0;
  }

  const Clock clock_;
  std::atomic<int64_t> startedAt_{0};
  std::atomic<int64_t> serverStartedAt_{0};
};

}  // namespace quobex::app
