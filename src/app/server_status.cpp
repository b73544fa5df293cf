/*
 * Keeps two mutex-guarded records, the local server's status and its advertisement, which callers
 * update and read as copies. A status change raises the revision under the lock, then releases it
 * before running the registered callback.
 */
#include "app/server_status.h"

#include <mutex>

namespace quobex::app {

void localServerStatusTracker::set(std::string state, std::string error, const void* currentServer) {
  std::unique_lock lock(mu_);
  status_.state = std::move(state);
  status_.error = std::move(error);
  status_.revision++;
  current_ = currentServer;
  // changed() locks mu_ again, which a thread already holding a shared_mutex must not do, so the
  // lock is released first.
  lock.unlock();
  changed();
}

bool localServerStatusTracker::failIfCurrent(const void* server, std::string error) {
  std::unique_lock lock(mu_);
  if (server == nullptr || server != current_) return false;
  status_.state = "failed";
  status_.error = std::move(error);
  status_.revision++;
  // A second report for the same server now finds no match and returns false, leaving error and
  // revision alone.
  current_ = nullptr;
  lock.unlock();
  changed();
  return true;
}

void localServerStatusTracker::onChange(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(fn);
}

void localServerStatusTracker::changed() {
  std::function<void()> fn;
  {
    std::shared_lock lock(mu_);
    fn = onChange_;
  }
  if (fn) fn();
}

LocalServerStatus localServerStatusTracker::snapshot() const {
  std::shared_lock lock(mu_);
  LocalServerStatus s = status_;
  if (s.state.empty()) {
    s.state = "stopped";
    s.error.clear();
  }
  return s;
}

void AdvertisementTracker::running(const bonjour::Advertiser* advertiser) {
  std::lock_guard lock(mu_);
  advertiser_ = advertiser;
  cause_.clear();
  lastFailure_.clear();
}

// Leaves lastFailure_ alone: startFailed("x"), notRunning, then startFailed("x") gives true first
// and false the second time.
void AdvertisementTracker::notRunning(std::string cause) {
  std::lock_guard lock(mu_);
  advertiser_ = nullptr;
  cause_ = std::move(cause);
}

bool AdvertisementTracker::startFailed(std::string cause) {
  std::lock_guard lock(mu_);
  advertiser_ = nullptr;
  const bool fresh = cause != lastFailure_;
  lastFailure_ = cause;
  cause_ = std::move(cause);
  return fresh;
}

bonjour::AdvertisementState AdvertisementTracker::snapshot() const {
  std::lock_guard lock(mu_);
  if (advertiser_ != nullptr) return advertiser_->State();
  return {.registered = false, .cause = cause_};
}

}  // namespace quobex::app
