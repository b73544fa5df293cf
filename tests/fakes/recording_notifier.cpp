/*
 * Keeps the notices shown in order under one mutex, and wakes waiting tests as each arrives.
 */
#include "fakes/recording_notifier.h"

#include <utility>

namespace quobex::testing {

Result<> RecordingNotifier::show(const notify::Notice& notice) {
  std::lock_guard lock(mu_);
  notices_.push_back(notice);
  // The notice is kept before the failure is checked, so failed ones count too.
  cv_.notify_all();
  if (fail_) return fail(*fail_);
  return {};
}

void RecordingNotifier::failWith(std::optional<std::string> error_text) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error_text);
}

std::vector<notify::Notice> RecordingNotifier::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

std::size_t RecordingNotifier::count() const {
  std::lock_guard lock(mu_);
  return notices_.size();
}

bool RecordingNotifier::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts from the start, not from this call; gives false if the time runs out first.
  return cv_.wait_for(lock, timeout, [&] { return notices_.size() >= n; });
}

}  // namespace quobex::testing
