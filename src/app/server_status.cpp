#include "app/server_status.h"

#include <mutex>

namespace quobex::app {

void localServerStatusTracker::set(std::string state, std::string error, const void* currentServer) {
  std::unique_lock lock(mu_);
  status_.state = std::move(state);
  status_.error = std::move(error);
  status_.revision++;
  current_ = currentServer;
  lock.unlock();
  changed();
}

bool localServerStatusTracker::failIfCurrent(const void* server, std::string error) {
  std::unique_lock lock(mu_);
  if (server == nullptr || server != current_) return false;
  status_.state = "failed";
  status_.error = std::move(error);
  status_.revision++;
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

}  // namespace quobex::app
